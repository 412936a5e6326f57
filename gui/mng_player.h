// The window's animation player and its status label. Both write their text in the same style: large
// black letters with a one-pixel white outline, centred, one line per "\n".
#pragma once

#include <QFrame>
#include <QLabel>
#include <QString>

class QMovie;
class QPainter;

// The font of the outlined text.
QFont outlinedTextFont();

// Draws `text` centred in the rectangle (0, 0, width - 1, height - 1): four white copies moved one pixel
// along each diagonal, then the black letters on top.
void drawOutlinedText(QPainter& painter, int width, int height, const QString& text);

// Plays the looping animation and draws `overlayText` over every frame.
class MNGPlayer : public QFrame {
    Q_OBJECT

public:
    // `movie` is shared with the caller, who keeps ownership; it must outlive the player.
    MNGPlayer(QMovie* movie, QWidget* parent, const char* name, Qt::WindowFlags flags, int width, int height);

    QMovie* sharedMovie() const { return movie; }

    // The text drawn over the picture; shown from the next repaint on.
    QString overlayText;

signals:
    // Connected to movieStatus; nothing emits it.
    void dataStatus(int status);

public slots:
    void restart();
    void togglePause();

private slots:
    void movieUpdated(const QRect& area);
    void movieResized(const QSize& size);
    void movieStatus(int status);

protected:
    void paintEvent(QPaintEvent* event) override;
    virtual void drawContents(QPainter* painter);
    // Shows the box for an animation that cannot be decoded; a separate step so it can be watched.
    virtual void showMovieError();

private:
    // Stops the movie and starts it again from its first frame.
    void rewindMovie();

    QMovie* movie;
};

// A label that draws its text in the outlined style over its background.
class MyLabel : public QLabel {
    Q_OBJECT

public:
    MyLabel(QWidget* parent = nullptr, const char* name = nullptr, Qt::WindowFlags flags = {});

protected:
    void paintEvent(QPaintEvent* event) override;
    virtual void drawContents(QPainter* painter);
};
