// The embedded animation (read back by a separate chunk parser and decoded through Qt), the player that
// shows it with its text, and the outlined text of the label, checked in pixels.
#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMovie>
#include <QPainter>
#include <QPixmap>
#include <QtEndian>
#include <QtTest/QtTest>
#include <memory>

#include "gui/art/kv_background.xpm"
#include "gui/art/kv_icon.xpm"
#include "gui/art/kv_logo.xpm"
#include "tests/gui/stand_in_engine.h"
#include "tests/gui/test_window.h"

namespace {

// One chunk of the stream: its four-byte type and its payload, without the length and CRC fields
// around them.
struct Chunk {
    QByteArray type;
    QByteArray data;
};

// Splits an MNG stream into its chunks, checking the signature and every chunk's CRC.
bool splitMng(const QByteArray& bytes, QList<Chunk>* chunks) {
    static const char kSignature[8] = {'\x8a', 'M', 'N', 'G', '\r', '\n', '\x1a', '\n'};
    // A stream shorter than the signature, or one that differs from it, is rejected before any
    // chunk is read.
    if (bytes.size() < 8 || memcmp(bytes.constData(), kSignature, 8) != 0) return false;
    qsizetype pos = 8;
    // Each chunk takes 12 bytes besides its data: 4 for the length, 4 for the type and 4 for the
    // CRC. For example, a chunk of length 13 at position 8 needs the buffer to reach 8 + 12 + 13 =
    // 33.
    while (pos + 12 <= bytes.size()) {
        const quint32 length = qFromBigEndian<quint32>(bytes.constData() + pos);
        // A length that reaches past the end fails the split instead of reading beyond the buffer.
        // The cast makes the sum use the signed size type of the buffer.
        if (pos + 12 + qsizetype(length) > bytes.size()) return false;
        const QByteArray typeAndData = bytes.mid(pos + 4, 4 + length);
        // The CRC comes after the 4 length bytes, the 4 type bytes and the data, hence pos + 8 +
        // length.
        const quint32 crc = qFromBigEndian<quint32>(bytes.constData() + pos + 8 + length);
        // CRC-32 of ISO 3309 over type and data, as PNG and MNG define it.
        quint32 c = 0xFFFFFFFFu;
        // The CRC is computed bit by bit, in the reflected form, with eight shift steps per byte.
        // No lookup table is used.
        for (char byte : typeAndData) {
            c ^= quint8(byte);
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        // A single mismatching chunk rejects the whole stream.
        if ((c ^ 0xFFFFFFFFu) != crc) return false;
        chunks->append({typeAndData.left(4), typeAndData.mid(4)});
        pos += 12 + length;
    }
    // Fewer than 12 bytes left over after the last chunk make the stream invalid. A stream made
    // only of the signature passes with no chunks.
    return pos == bytes.size();
}

// The caller must make sure offset + 4 fits in data. The size checks before each use in
// embeddedStreamLayout cover this.
quint32 be32(const QByteArray& data, int offset) { return qFromBigEndian<quint32>(data.constData() + offset); }

// This exact mid-grey is the background used below, so any pixel that was painted differs from it.
bool isGrey(QRgb p) { return qRed(p) == 128 && qGreen(p) == 128 && qBlue(p) == 128; }
// Antialiased edge pixels can be neither dark (every channel below 64) nor light (every channel
// above 192).
bool isDark(QRgb p) { return qMax(qRed(p), qMax(qGreen(p), qBlue(p))) < 64; }
bool isLight(QRgb p) { return qMin(qRed(p), qMin(qGreen(p), qBlue(p))) > 192; }

// Bounding box of the pixels that satisfy `test`.
template <typename Test>
QRect boxOf(const QImage& image, Test test) {
    // The box starts as a null rectangle, and uniting single-pixel rectangles grows it. It stays
    // empty when no pixel matches, which several tests use to prove that nothing was drawn.
    QRect box;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (test(image.pixel(x, y))) box |= QRect(x, y, 1, 1);
        }
    }
    return box;
}

// Rows that hold at least one dark pixel, grouped into runs (one run per text line).
int darkLineRuns(const QImage& image) {
    // Counts the changes from rows without dark pixels to rows with them. For example, dark rows
    // 40-55, clear rows 56-60 and dark rows 61-75 give 2.
    int runs = 0;
    bool inRun = false;
    for (int y = 0; y < image.height(); ++y) {
        bool dark = false;
        for (int x = 0; x < image.width() && !dark; ++x) dark = isDark(image.pixel(x, y));
        if (dark && !inRun) ++runs;
        inRun = dark;
    }
    return runs;
}

// Facts read from the raw XPM text, compared with the expected numbers in pictures().
struct XpmFacts {
    int width = 0, height = 0, colours = 0, perPixel = 0;
    int transparent = 0;      // colours given as "None"
    int distinctRgb = 0;      // distinct colour values among the others
    int usedCodes = 0;        // colour codes that occur in the pixels
    bool pixelsKnown = true;  // every pixel's code is in the colour table
};

// Reads an XPM array independently of Qt: header, colour table and pixel rows.
XpmFacts readXpm(const char* const* xpm) {
    XpmFacts facts;
    // The header holds width, height, number of colours and characters per pixel. Fields that are
    // missing stay 0.
    std::sscanf(xpm[0], "%d %d %d %d", &facts.width, &facts.height, &facts.colours, &facts.perPixel);
    QSet<QByteArray> codes;
    QSet<QByteArray> values;
    // Colour entries occupy array elements 1 to colours. A code is the first perPixel characters
    // of its entry.
    for (int i = 1; i <= facts.colours; ++i) {
        const QByteArray line(xpm[i]);
        codes.insert(line.left(facts.perPixel));
        const QByteArray value = line.mid(facts.perPixel).trimmed();  // "c #rrggbb" or "c None"
        // Transparent entries are counted apart. The other values are lower-cased, so "#ABCDEF"
        // and "#abcdef" count as one value.
        if (value == "c None") {
            ++facts.transparent;
        } else {
            values.insert(value.toLower());
        }
    }
    facts.distinctRgb = int(values.size());
    QSet<QByteArray> used;
    for (int y = 0; y < facts.height; ++y) {
        // Pixel rows follow directly after the colour table.
        const QByteArray row(xpm[1 + facts.colours + y]);
        // A row of the wrong length clears pixelsKnown. The loop below still reads only whole
        // codes from it.
        if (row.size() != facts.width * facts.perPixel) facts.pixelsKnown = false;
        for (int x = 0; x + facts.perPixel <= row.size(); x += facts.perPixel) {
            const QByteArray code = row.mid(x, facts.perPixel);
            if (!codes.contains(code)) facts.pixelsKnown = false;
            used.insert(code);
        }
    }
    facts.usedCodes = int(used.size());
    return facts;
}

// The player counts error reports instead of opening a box, so the test can run without a user and
// count them.
class CountingPlayer : public MNGPlayer {
public:
    using MNGPlayer::MNGPlayer;
    int errorBoxes = 0;

protected:
    void showMovieError() override { ++errorBoxes; }
};

}  // namespace

class AnimationTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestWindow> window;

private slots:
    void init() {
        standin::Reset();
        resetWindowGlobals();
        window = std::make_unique<TestWindow>();
    }
    void cleanup() { window.reset(); }

    // Walks the chunks of the embedded stream: the header sizes, the loop set up by TERM, and five
    // frames, each announced by FRAM before its IHDR.
    void embeddedStreamLayout() {
        QList<Chunk> chunks;
        QVERIFY(splitMng(*window->animationData, &chunks));
        QVERIFY(chunks.size() > 3);
        QCOMPARE(chunks.first().type, QByteArray("MHDR"));
        QCOMPARE(be32(chunks.first().data, 0), 250u);   // frame width
        QCOMPARE(be32(chunks.first().data, 4), 121u);   // frame height
        QCOMPARE(be32(chunks.first().data, 8), 1000u);  // ticks per second
        QCOMPARE(chunks.last().type, QByteArray("MEND"));
        // The endless loop: TERM right after MHDR, repeat action with the "infinite" iteration count.
        QCOMPARE(chunks[1].type, QByteArray("TERM"));
        QCOMPARE(chunks[1].data.size(), 10);
        // The first data byte of TERM is the action. The iteration count sits at offset 6.
        QCOMPARE(quint8(chunks[1].data[0]), quint8(3));
        QCOMPARE(be32(chunks[1].data, 6), 0x7FFFFFFFu);
        int frames = 0;
        int images = 0;
        for (const Chunk& chunk : chunks) {
            // No LOOP chunk may appear, so any repetition comes from TERM alone.
            QVERIFY(chunk.type != "LOOP");
            if (chunk.type == "FRAM") {
                ++frames;
                // framing mode, empty name, then the delay-change flag and the delay itself
                QCOMPARE(chunk.data.size(), 10);
                QVERIFY(quint8(chunk.data[2]) != 0);
                QCOMPARE(be32(chunk.data, 6), 150u);
            } else if (chunk.type == "IHDR") {
                ++images;
                QCOMPARE(images, frames);  // each frame's picture follows its FRAM
                QCOMPARE(be32(chunk.data, 0), 250u);
                QCOMPARE(be32(chunk.data, 4), 121u);
                QCOMPARE(quint8(chunk.data[8]), quint8(8));  // 8 bits per sample
                QCOMPARE(quint8(chunk.data[9]), quint8(6));  // RGBA
            }
        }
        QCOMPARE(frames, 5);
        QCOMPARE(images, 5);
    }

    // The reader returns a null image after the last frame, which ends the loop. Comparing each
    // frame with index (i + 1) % 5 also compares the last frame with the first.
    void readerDecodesFiveFrames() {
        QBuffer data(window->animationData.get());
        QVERIFY(data.open(QIODevice::ReadOnly));
        QImageReader reader(&data, "MNG");
        QVERIFY(reader.supportsAnimation());
        QList<QImage> frames;
        for (QImage image = reader.read(); !image.isNull(); image = reader.read()) frames.append(image);
        QCOMPARE(frames.size(), 5);
        for (int i = 0; i < frames.size(); ++i) {
            QCOMPARE(frames[i].size(), QSize(250, 121));
            QVERIFY(frames[i].hasAlphaChannel());
            QVERIFY(frames[i] != frames[(i + 1) % 5]);  // it moves
        }
    }

    // Twelve frame changes span more than two passes of five frames. A movie that played only once
    // would have emitted finished and stopped by then.
    void movieLoopsWithoutEnd() {
        QMovie* movie = window->movie.get();
        QList<int> numbers;
        int finished = 0;
        int errors = 0;
        connect(movie, &QMovie::frameChanged, this, [&](int n) {
            numbers.append(n);
            QCOMPARE(movie->currentPixmap().size(), QSize(250, 121));
        });
        connect(movie, &QMovie::finished, this, [&] { ++finished; });
        connect(movie, &QMovie::error, this, [&] { ++errors; });
        QCOMPARE(movie->state(), QMovie::Running);
        QTRY_VERIFY_WITH_TIMEOUT(numbers.size() >= 12, 10000);
        QCOMPARE(finished, 0);
        QCOMPARE(errors, 0);
        QCOMPARE(movie->state(), QMovie::Running);
        // Frame numbers climb and come back to the first frame after the last.
        const int firstWrap = numbers.indexOf(0, 1);
        QVERIFY(firstWrap > 0);
        QCOMPARE(numbers[firstWrap - 1], 4);
    }

    // The rows pause before any frame has played, in the middle of the first pass, and after a
    // wrap.
    void restartsCleanlyAfterPause_data() {
        QTest::addColumn<int>("playMs");
        QTest::newRow("at once") << 0;
        QTest::newRow("during the first pass") << 300;
        QTest::newRow("after a full pass") << 1000;
    }

    // The pause is toggled off and on again, and only the frames after resuming are recorded. The
    // first of those must be frame 0, so resuming restarts from the beginning. The background
    // label must stay visible.
    void restartsCleanlyAfterPause() {
        QFETCH(int, playMs);
        MNGPlayer* player = window->player.get();
        QMovie* movie = window->movie.get();
        int errors = 0;
        connect(movie, &QMovie::error, this, [&] { ++errors; });
        QTest::qWait(playMs);
        player->togglePause();
        QCOMPARE(movie->state(), QMovie::Paused);
        QList<int> numbers;
        connect(movie, &QMovie::frameChanged, this, [&](int n) { numbers.append(n); });
        player->togglePause();
        QCOMPARE(movie->state(), QMovie::Running);
        QTRY_VERIFY_WITH_TIMEOUT(numbers.size() >= 7, 10000);
        QCOMPARE(numbers.first(), 0);  // back at the first frame
        QCOMPARE(errors, 0);
        QCOMPARE(movie->state(), QMovie::Running);
        QVERIFY(!window->backgroundLabelHidden());
    }

    void unreadableMovieShowsOneBoxAndClosesTheArea() {
        // The buffer holds 32 bytes that do not decode as an animation.
        QByteArray junk("\x8aMNG\r\n\x1a\nnot an animation at all", 32);
        QBuffer data(&junk);
        data.open(QIODevice::ReadOnly);
        QMovie broken(&data, "MNG");
        QLabel area;
        area.show();
        CountingPlayer player(&broken, &area, nullptr, {}, 250, 121);
        broken.start();
        // The error arrives through the event loop, so QTRY_COMPARE keeps the loop running.
        // Exactly one report must come, and the area must be hidden.
        QTRY_COMPARE(player.errorBoxes, 1);
        QVERIFY(area.isHidden());
    }

    // The movie is paused so the frame cannot change between grabs. With no overlay the grab
    // equals the frame pixel for pixel. With text the grab differs, and the dark letters span more
    // than 20 pixels.
    void playerDrawsTextOnACopyOfTheFrame() {
        MNGPlayer* player = window->player.get();
        QTRY_VERIFY(!window->movie->currentPixmap().isNull());
        window->movie->setPaused(true);
        const QImage frame = window->movie->currentPixmap().toImage().convertToFormat(QImage::Format_RGB32);
        player->overlayText.clear();
        const QImage plain = player->grab().toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(plain, frame);
        player->overlayText = QStringLiteral("Converting to KV \n1 of 3\n42%");
        const QImage withText = player->grab().toImage().convertToFormat(QImage::Format_RGB32);
        QVERIFY(withText != frame);
        QVERIFY(boxOf(withText, isDark).width() > 20);
        // The movie's own frame is untouched.
        QCOMPARE(window->movie->currentPixmap().toImage().convertToFormat(QImage::Format_RGB32), frame);
    }

    // An empty buffer never yields a frame. Rendering onto a grey canvas must leave every pixel
    // grey, even though overlay text is set.
    void playerPaintsNothingBeforeTheFirstFrame() {
        QByteArray empty;
        QBuffer data(&empty);
        data.open(QIODevice::ReadOnly);
        QMovie idle(&data, "MNG");
        QLabel area;
        CountingPlayer player(&idle, &area, nullptr, {}, 40, 30);
        player.overlayText = QStringLiteral("x");
        QImage canvas(40, 30, QImage::Format_RGB32);
        canvas.fill(QColor(128, 128, 128));
        player.render(&canvas, QPoint(), QRegion(), QWidget::RenderFlags());
        QVERIFY(boxOf(canvas, [](QRgb p) { return !isGrey(p); }).isEmpty());
    }

    void outlinedLabelText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("lines");
        QTest::newRow("two lines") << QStringLiteral("Drop files here\n(Right-click for options)") << 2;
        QTest::newRow("three lines") << QStringLiteral("Converting to KV \n2 of 3\n57%") << 3;
        QTest::newRow("one line") << QStringLiteral("Processing successful") << 1;
    }

    // The non-grey box must exceed the box of dark pixels by one or two pixels on every side,
    // which shows the outline around the letters.
    void outlinedLabelText() {
        QFETCH(QString, text);
        QFETCH(int, lines);
        // Wider than the window, so that the check does not depend on how narrow the installed face is.
        const int width = 400;
        const int height = 121;
        MyLabel label;
        label.setFixedSize(width, height);
        QPalette palette = label.palette();
        palette.setColor(QPalette::Window, QColor(128, 128, 128));
        label.setPalette(palette);
        label.setAutoFillBackground(true);
        label.setText(text);
        const QImage image = label.grab().toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(image.size(), QSize(width, height));
        const QRect dark = boxOf(image, isDark);
        const QRect drawn = boxOf(image, [](QRgb p) { return !isGrey(p); });
        QVERIFY(!dark.isEmpty());
        QVERIFY(!boxOf(image, isLight).isEmpty());
        // The white outline reaches about one pixel beyond the black letters on every side.
        QVERIFY(drawn.left() < dark.left() && drawn.left() >= dark.left() - 2);
        QVERIFY(drawn.right() > dark.right() && drawn.right() <= dark.right() + 2);
        QVERIFY(drawn.top() < dark.top() && drawn.top() >= dark.top() - 2);
        QVERIFY(drawn.bottom() > dark.bottom() && drawn.bottom() <= dark.bottom() + 2);
        // Centred in the (width - 1) x (height - 1) rectangle.
        QVERIFY(qAbs((drawn.left() + drawn.right()) - (width - 2)) <= 4);
        QVERIFY(qAbs((drawn.top() + drawn.bottom()) - (height - 2)) <= 4);
        // Each text line produces one run of rows that contain dark pixels.
        QCOMPARE(darkLineRuns(image), lines);
        // Letters are black where they are solid: every dark pixel with a white pixel one step along a
        // diagonal shows the outline drawn beneath them.
        int outlined = 0;
        // Border pixels are skipped so that all four diagonal neighbours exist.
        for (int y = 1; y + 1 < image.height(); ++y) {
            for (int x = 1; x + 1 < image.width(); ++x) {
                if (!isDark(image.pixel(x, y))) continue;
                if (isLight(image.pixel(x + 1, y + 1)) || isLight(image.pixel(x - 1, y - 1)) ||
                    isLight(image.pixel(x + 1, y - 1)) || isLight(image.pixel(x - 1, y + 1))) {
                    ++outlined;
                }
            }
        }
        QVERIFY(outlined > 20);
    }

    // With empty text the label may paint only its grey background.
    void emptyLabelDrawsOnlyItsBackground() {
        MyLabel label;
        label.setFixedSize(60, 30);
        QPalette palette = label.palette();
        palette.setColor(QPalette::Window, QColor(128, 128, 128));
        label.setPalette(palette);
        label.setAutoFillBackground(true);
        label.setText(QString());
        const QImage image = label.grab().toImage().convertToFormat(QImage::Format_RGB32);
        QVERIFY(boxOf(image, [](QRgb p) { return !isGrey(p); }).isEmpty());
    }

    void pictures_data() {
        QTest::addColumn<int>("which");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("colours");
        QTest::addColumn<int>("perPixel");
        QTest::addColumn<int>("transparent");
        // The fields are the picture index into the array in pictures(), width, height, colour
        // count, characters per pixel, and number of transparent entries.
        QTest::newRow("background") << 0 << 250 << 121 << 7506 << 2 << 1;
        QTest::newRow("icon") << 1 << 48 << 48 << 42 << 1 << 1;
        QTest::newRow("logo") << 2 << 195 << 66 << 28 << 1 << 0;
    }

    void pictures() {
        QFETCH(int, which);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, colours);
        QFETCH(int, perPixel);
        QFETCH(int, transparent);
        const char* const* xpm[3] = {kv_background_xpm, kv_icon_xpm, kv_logo_xpm};
        const XpmFacts facts = readXpm(xpm[which]);
        QCOMPARE(facts.width, width);
        QCOMPARE(facts.height, height);
        QCOMPARE(facts.colours, colours);
        QCOMPARE(facts.perPixel, perPixel);
        QCOMPARE(facts.transparent, transparent);
        // No two opaque entries share a value, since their distinct values equal the colour count
        // minus the transparent entries.
        QCOMPARE(facts.distinctRgb, colours - transparent);
        // Every colour entry is used by at least one pixel.
        QCOMPARE(facts.usedCodes, colours);
        QVERIFY(facts.pixelsKnown);
        const QPixmap pixmap(xpm[which]);
        QCOMPARE(pixmap.size(), QSize(width, height));
        // Qt gives the pixmap an alpha channel exactly when the XPM has a transparent entry.
        QCOMPARE(pixmap.hasAlphaChannel(), transparent > 0);
    }

    void windowPicturesHaveTheirSizes() {
        // The window icon's first size matches the 48 x 48 icon, and the window matches the 250 x
        // 121 background.
        QCOMPARE(window->windowIcon().availableSizes().value(0, QSize()), QSize(48, 48));
        QCOMPARE(window->size(), QSize(250, 121));
    }

    void outlinedFont() {
        const QFont font = outlinedTextFont();
        QCOMPARE(font.family(), QStringLiteral("SansSerif"));
        QCOMPARE(font.pointSize(), 16);
        QVERIFY(!font.italic());
        // The weight must lie strictly between Normal and DemiBold.
        QVERIFY(font.weight() > QFont::Normal && font.weight() < QFont::DemiBold);
    }
};

QTEST_MAIN(AnimationTest)
#include "test_animation.moc"
