// Two fixtures converted through the window with the real engine, into a temporary directory. The
// outputs are checked with mpg123, an independent decoder.
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest/QtTest>

#include "tests/gui/test_window.h"
#include "tests/support/files.h"
#include "tests/support/reference_decoders.h"

namespace {

// Decoded PCM bytes of `file` according to mpg123, or -1 when mpg123 fails or is missing.
qint64 decodedBytes(const QString& file) {
    std::vector<uint8_t> pcm;
    std::string messages;
    if (!kvtest::Mpg123Decode(file.toStdString(), "", &pcm, &messages)) return -1;
    return static_cast<qint64>(pcm.size());
}

}  // namespace

class RealEngineTest : public QObject {
    Q_OBJECT

private slots:
    void convertsTwoFixturesThroughTheWindow() {
        resetWindowGlobals();
        QTemporaryDir out;
        QVERIFY(out.isValid());
        const QStringList inputs = {QString::fromStdString(kvtest::FixturePath("cbr128_js.mp3")),
                                    QString::fromStdString(kvtest::FixturePath("cbr160_js.mp3"))};
        for (const QString& input : inputs) QVERIFY2(QFileInfo(input).isFile(), qPrintable(input));

        TestWindow window;
        window.openAnswers = {inputs};
        window.directoryAnswers = {out.path()};
        window.open();
        QCOMPARE(window.queue, inputs);
        QVERIFY(window.batchTimerId != 0);
        QStringList seen;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            const QString text = window.shownText();
            if (seen.isEmpty() || seen.last() != text) seen.append(text);
        });
        watch.start(20);
        QTRY_VERIFY_WITH_TIMEOUT(window.batchTimerId == 0, 120000);
        watch.stop();
        QVERIFY2(window.warnings.isEmpty(),
                 qPrintable(window.warnings.isEmpty() ? QString() : window.warnings[0].text));
        QCOMPARE(window.dropLabel->text(), QStringLiteral("Processing successful"));
        QVERIFY(!seen.contains(QStringLiteral("Process Failed")));
        QVERIFY(!seen.contains(QStringLiteral("Processing cancelled")));

        for (const QString& input : inputs) {
            const QString output = out.path() + "/" + QFileInfo(input).completeBaseName() + "_KV.mp3";
            QVERIFY2(QFileInfo(output).isFile(), qPrintable(output));
            QVERIFY(QFileInfo(output).size() > QFileInfo(input).size());
            const qint64 original = decodedBytes(input);
            const qint64 converted = decodedBytes(output);
            QVERIFY2(original > 0, "mpg123 must be installed and decode the input");
            QVERIFY2(converted > 0, qPrintable("mpg123 cannot decode " + output));
            // Same frames but the few the multiplexer still holds at the end (stereo, 16-bit, 1152 samples
            // per frame).
            QVERIFY(converted <= original);
            QVERIFY(converted >= original - 6 * 1152 * 4);
        }
    }
};

QTEST_MAIN(RealEngineTest)
#include "test_real_engine.moc"
