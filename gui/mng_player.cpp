#include "gui/mng_player.h"

#include <QMessageBox>
#include <QMovie>
#include <QPainter>
#include <QPixmap>

namespace {

// Movie notifications in the numbering the player reacts to.
constexpr int kMovieUnreadable = -1;
constexpr int kMoviePaused = 1;
constexpr int kMovieEnded = 4;

}  // namespace

QFont outlinedTextFont() {
    QFont font(QStringLiteral("SansSerif"), 16);
    // Weight 60 on the old 0..99 scale lies midway between Medium (57) and DemiBold (63), that is 550
    // on the 100..900 scale.
    font.setWeight(QFont::Weight(550));
    font.setItalic(false);
    // The window is 250 pixels wide; the hint "(Right-click for options)" at 16 points only fits in a
    // narrow face, which the common wide sans-serif families offer as their condensed cut.
    font.setStretch(QFont::Condensed);
    return font;
}

void drawOutlinedText(QPainter& painter, int width, int height, const QString& text) {
    const QRect box(0, 0, width - 1, height - 1);
    painter.setFont(outlinedTextFont());
    painter.setPen(Qt::white);
    static const int kOutline[4][2] = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
    for (const auto& step : kOutline) {
        painter.drawText(box.translated(step[0], step[1]), Qt::AlignCenter, text);
    }
    painter.setPen(Qt::black);
    painter.drawText(box, Qt::AlignCenter, text);
}

MNGPlayer::MNGPlayer(QMovie* sharedMovie, QWidget* parent, const char* name, Qt::WindowFlags flags, int width,
                     int height)
    : QFrame(parent, flags), movie(sharedMovie) {
    if (name != nullptr) setObjectName(QString::fromLatin1(name));
    // Every paint draws the whole picture, so there is nothing to erase and nothing to redraw on growth.
    setAttribute(Qt::WA_StaticContents);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
    setFixedSize(width, height);
    connect(movie, &QMovie::updated, this, &MNGPlayer::movieUpdated);
    connect(movie, &QMovie::resized, this, &MNGPlayer::movieResized);
    connect(movie, &QMovie::error, this, [this](QImageReader::ImageReaderError) { movieStatus(kMovieUnreadable); });
    connect(movie, &QMovie::stateChanged, this, [this](QMovie::MovieState state) {
        if (state == QMovie::Paused) movieStatus(kMoviePaused);
    });
    connect(movie, &QMovie::finished, this, [this]() { movieStatus(kMovieEnded); });
    connect(this, &MNGPlayer::dataStatus, this, &MNGPlayer::movieStatus);
    overlayText = QString::fromLatin1("");
}

void MNGPlayer::rewindMovie() {
    movie->stop();
    // A stopped movie reopens its data where the reader stopped, which is the middle of the stream
    // while the first pass is still being decoded; the MNG reader then fails. Hand it the data again
    // from the first byte, which also gives it a fresh reader.
    QIODevice* data = movie->device();
    if (data != nullptr && !data->isSequential()) {
        data->seek(0);
        movie->setDevice(data);
    }
    movie->start();
}

void MNGPlayer::restart() {
    rewindMovie();
    update();
}

void MNGPlayer::togglePause() {
    if (movie->state() == QMovie::Running) {
        movie->setPaused(true);
    } else {
        // Resuming goes back to the first frame rather than on from where the movie stood.
        rewindMovie();
    }
    update();
}

void MNGPlayer::movieUpdated(const QRect& area) {
    const QRect contents = contentsRect();
    if (movie->currentPixmap().size() == contents.size()) {
        update(area.translated(contents.topLeft()));
    } else {
        update(contents);
    }
}

void MNGPlayer::movieResized(const QSize&) {
    updateGeometry();
    QWidget* parent = parentWidget();
    if (parent != nullptr && parent->isHidden()) parent->show();
}

void MNGPlayer::movieStatus(int status) {
    if (status < 0) {
        showMovieError();
        if (parentWidget() != nullptr) parentWidget()->close();
    } else if (status == kMoviePaused || status == kMovieEnded) {
        update();
    }
}

void MNGPlayer::showMovieError() {
    QMessageBox::warning(this, QStringLiteral("movies"), QStringLiteral("Could not play movie\n"), QMessageBox::Ok);
}

void MNGPlayer::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    drawContents(&painter);
}

void MNGPlayer::drawContents(QPainter* painter) {
    QPixmap frame = movie->currentPixmap();
    const QRect contents = contentsRect();
    if (frame.width() == 0) return;  // nothing decoded yet
    if (!overlayText.isEmpty()) {
        // The text goes on a copy, never on the movie's own frames.
        QPainter onFrame(&frame);
        drawOutlinedText(onFrame, width(), height(), overlayText);
    }
    painter->drawPixmap(contents.topLeft(), frame);
}

MyLabel::MyLabel(QWidget* parent, const char* name, Qt::WindowFlags flags) : QLabel(parent, flags) {
    if (name != nullptr) setObjectName(QString::fromLatin1(name));
}

void MyLabel::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    drawContents(&painter);
}

void MyLabel::drawContents(QPainter* painter) {
    const QString label = text();
    const QRect contents = contentsRect();
    const QPixmap own = pixmap();
    if (!own.isNull()) painter->drawPixmap(contents.topLeft(), own);
    if (!label.isEmpty()) drawOutlinedText(*painter, width(), height(), label);
}
