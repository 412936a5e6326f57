/*
 * Builds the converter's main window and handles its input. The window takes its fixed size from
 * the background picture. It loads the animation from a resource into a movie, which a hidden
 * player paints onto a back label, and it lays a drop label with outlined text over the back
 * label. It adds a context menu whose first three actions also act as window shortcuts, creates
 * the engine handle, and starts the caption ticker. Dropped files and files picked in the dialog
 * are resolved into PickedFileList and handed to customEvent through a FilesQueuedEvent. Closing
 * asks before it stops a running conversion, and the destructor tears things down in dependency
 * order.
 */
#include "gui/mp3o_enc_widget.h"

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QMovie>
#include <QPalette>
#include <QPixmap>
#include <QTimer>
#include <QUrl>

#include "gui/about_box.h"
#include "gui/art/kv_background.xpm"
#include "gui/art/kv_icon.xpm"
#include "gui/mng_player.h"

// The trailing spaces separate the end of the title from its start as update_ticker rotates the
// text through the caption.
const char* const kIdleTitle = "Kestelmoor ZTM  MP3 KV Converter   ";

QStringList PickedFileList;
// update_ticker rotates this text in place, one character per tick, starting from the idle title.
QString TitleTicker = QString::fromLatin1(kIdleTitle);

void resetWindowGlobals() {
    PickedFileList.clear();
    TitleTicker = QString::fromLatin1(kIdleTitle);
}

namespace {

constexpr int kTickerMs = 250;
// Only the first 30 characters of the rotated ticker are shown, so a longer text scrolls past a
// fixed-width caption.
constexpr int kCaptionLength = 30;
const QColor kWindowColour(0, 0, 2);

}  // namespace

// The resource registration macro must be used outside any namespace.
static void initArt() { Q_INIT_RESOURCE(kv_art); }

namespace {

// Returns an empty array when the resource cannot be opened, so the movie is still built, on an
// empty buffer.
QByteArray loadAnimation() {
    initArt();
    QFile file(QStringLiteral(":/kv_animation.mng"));
    if (!file.open(QIODevice::ReadOnly)) return QByteArray();
    return file.readAll();
}

// setAutoFillBackground is needed because child widgets do not paint their palette's Window brush
// unless it is set.
void setBackground(QWidget* widget, const QBrush& brush) {
    QPalette palette = widget->palette();
    palette.setBrush(QPalette::Window, brush);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

}  // namespace

// Input order and duplicates are kept. For example, dropping a.mp3, a directory and a link to
// b.mp3 yields a.mp3 and the link's target.
QStringList resolvePickedFiles(const QStringList& names) {
    QStringList files;
    for (const QString& name : names) {
        QFileInfo info(name);
        const QString target = info.isSymLink() ? info.symLinkTarget() : name;
        if (QFileInfo(target).isFile()) files.append(target);
    }
    return files;
}

MP3oEncWidget::MP3oEncWidget(QWidget* parent, const char* name, Qt::WindowFlags flags) : QWidget(parent, flags) {
    if (name != nullptr) setObjectName(QString::fromLatin1(name));
    saveDir = QString();
    currentInput = QString();
    currentOutput = QString();

    const QPixmap backgroundPicture(kv_background_xpm);
    setFixedSize(backgroundPicture.size());
    setAcceptDrops(true);
    setBackground(this, kWindowColour);
    setWindowIcon(QPixmap(kv_icon_xpm));

    // The movie reads from the buffer and the buffer from the array, so each is created after what
    // it reads and the destructor releases them in reverse.
    animationData = std::make_unique<QByteArray>(loadAnimation());
    animationBuffer = std::make_unique<QBuffer>(animationData.get());
    animationBuffer->open(QIODevice::ReadOnly);
    movie = std::make_unique<QMovie>(animationBuffer.get(), QByteArray("MNG"));
    movie->setCacheMode(QMovie::CacheNone);

    // The label is the player's parent, so the animation shows inside it.
    backgroundLabel = new QLabel(this);
    backgroundLabel->setFixedSize(backgroundPicture.size());
    setBackground(backgroundLabel, kWindowColour);
    backgroundLabel->move(0, 0);

    player = std::make_unique<MNGPlayer>(movie.get(), backgroundLabel, nullptr, Qt::WindowFlags(),
                                         backgroundPicture.width(), backgroundPicture.height());
    player->hide();

    // It is created after backgroundLabel as a sibling, so Qt stacks it above the animation.
    dropLabel = new MyLabel(this);
    dropLabel->setFixedSize(backgroundPicture.size());
    setBackground(dropLabel, backgroundPicture);
    dropLabel->setText(QStringLiteral("Drop files here\n(Right-click for options)"));

    setToolTip(QStringLiteral("Right-click for options"));

    menu = new QMenu(this);
    struct Entry {
        const char* text;
        void (MP3oEncWidget::*slot)();
        QKeySequence keys;
    };
    // The array order fixes the menu ids: index 0, 1 and 2 match MenuOpen, MenuStop and
    // MenuAnimation, which menuItem relies on.
    const Entry entries[3] = {
        {"Open...", &MP3oEncWidget::openEvent, QKeySequence(Qt::CTRL | Qt::Key_O)},
        {"Stop converting", &MP3oEncWidget::stopEncoding, QKeySequence(Qt::CTRL | Qt::Key_S)},
        {"Disable animation", &MP3oEncWidget::toggleAnimation, QKeySequence(Qt::CTRL | Qt::Key_A)},
    };
    for (int id = 0; id < 3; ++id) {
        QAction* action = menu->addAction(QString::fromLatin1(entries[id].text));
        action->setShortcut(entries[id].keys);
        connect(action, &QAction::triggered, this, entries[id].slot);
        // The window carries the menu's shortcuts too, so they work while the menu is closed.
        addAction(action);
        menuItems[id] = action;
    }
    // These three entries are not stored in menuItems, so menuItem cannot reach them. Quit closes
    // every window, and each close goes through closeEvent.
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("About")), &QAction::triggered, this, &MP3oEncWidget::ShowAboutBox);
    connect(menu->addAction(QStringLiteral("Minimize")), &QAction::triggered, this, &QWidget::showMinimized);
    connect(menu->addAction(QStringLiteral("Quit")), &QAction::triggered, qApp, &QApplication::closeAllWindows);

    animationOn = true;
    tickCount = 0;
    {
        std::lock_guard<std::mutex> guard(windowLock);
        statusCopy = 0;
        busy = false;
    }
    // The one handle of the window, used for every file of every batch.
    EngineCreate(&engineHandle);

    shakeFirst = true;
    fileNumber = 0;
    // The offset in pixels. shake negates it before moving, so the first move is 20 pixels to the
    // left.
    shakeOffset = 20;
    batchTimerId = 0;

    // The timers have no Qt parent; the unique_ptrs own them. Only the ticker starts here.
    tickerTimer = std::make_unique<QTimer>();
    shakeTimer = std::make_unique<QTimer>();
    stopShakeTimer = std::make_unique<QTimer>();
    tickerTimer->start(kTickerMs);
    connect(tickerTimer.get(), &QTimer::timeout, this, &MP3oEncWidget::update_ticker);
    connect(shakeTimer.get(), &QTimer::timeout, this, &MP3oEncWidget::shake);
    connect(stopShakeTimer.get(), &QTimer::timeout, this, &MP3oEncWidget::stopShake);

    // The movie plays from the start of the event loop, also while the player is hidden.
    movie->start();
}

// Order matters: no new batch tick, then no worker writing into the handle, then the handle is
// destroyed, then the player is released before the movie, buffer and data it reads.
MP3oEncWidget::~MP3oEncWidget() {
    if (batchTimerId != 0) killTimer(batchTimerId);
    batchTimerId = 0;
    // A worker still running would write into a handle about to be freed: stop it and wait for it.
    if (workerThread.Running()) {
        EngineStop(engineHandle);
        workerThread.Wait();
    }
    EngineDestroy(engineHandle);
    engineHandle = nullptr;
    // The player reads the movie while it paints; let it go before the movie does.
    player.reset();
    movie.reset();
    animationBuffer.reset();
    animationData.reset();
}

// Any id outside 0..2 yields null, so a caller must pass one of the MenuItem ids.
QAction* MP3oEncWidget::menuItem(int id) const { return (id >= 0 && id < 3) ? menuItems[id] : nullptr; }

// Moves the first character to the end, so "abc " becomes "bc a". An empty ticker stays empty and
// leaves an empty caption.
void MP3oEncWidget::update_ticker() {
    if (!TitleTicker.isEmpty()) TitleTicker = TitleTicker.mid(1) + TitleTicker.at(0);
    setWindowTitle(TitleTicker.left(kCaptionLength));
}

// Only drags carrying URLs are accepted, so other drags show no drop cursor.
void MP3oEncWidget::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData() != nullptr && event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

// URLs that are not local files are skipped. PickedFileList is replaced only when the drop carries
// URLs. The event is posted, so customEvent runs after the drop has returned, and only when a
// regular file remains.
void MP3oEncWidget::dropEvent(QDropEvent* event) {
    const QMimeData* data = event->mimeData();
    const bool decoded = data != nullptr && data->hasUrls();
    if (decoded) {
        QStringList local;
        for (const QUrl& url : data->urls()) {
            if (url.isLocalFile()) local.append(url.toLocalFile());
        }
        PickedFileList = resolvePickedFiles(local);
    }
    event->acceptProposedAction();
    if (decoded && !PickedFileList.isEmpty()) {
        QApplication::postEvent(this, new FilesQueuedEvent());
    }
}

void MP3oEncWidget::openEvent() {
    // The dialog runs a nested event loop, and the ticker would overwrite the prompt caption every
    // 250 ms while it is open.
    tickerTimer->stop();
    setWindowTitle(QStringLiteral("Open *.mp3 files"));
    PickedFileList = askOpenFiles();
    tickerTimer->start(kTickerMs);
    // A cancelled dialog leaves PickedFileList empty and queues nothing.
    if (PickedFileList.isEmpty()) return;
    PickedFileList = resolvePickedFiles(PickedFileList);
    if (PickedFileList.isEmpty()) return;
    // Unlike a drop, the dialog's files reach customEvent at once, through an event on the stack.
    FilesQueuedEvent event;
    customEvent(&event);
}

QStringList MP3oEncWidget::askOpenFiles() {
    return QFileDialog::getOpenFileNames(this, QStringLiteral("Select one or more files to open"),
                                         QStringLiteral("/home"), QStringLiteral("MP3-Stereo-Files (*.mp3)"));
}

QString MP3oEncWidget::askSaveDirectory(const QString& startDir) {
    return QFileDialog::getExistingDirectory(this, QStringLiteral("Directory for saving the converted files"), startDir,
                                             QFileDialog::ShowDirsOnly);
}

QMessageBox::StandardButton MP3oEncWidget::askWarning(const QString& caption, const QString& text,
                                                      QMessageBox::StandardButtons buttons) {
    // File names come from the user's disk: never let a name be read as markup.
    QMessageBox box(QMessageBox::Warning, caption, text, buttons, this);
    box.setTextFormat(Qt::PlainText);
    return QMessageBox::StandardButton(box.exec());
}

void MP3oEncWidget::runAboutBox() {
    // The about box is modal and has no parent. exec returns when the user closes it.
    AboutBoxImpl about(nullptr, nullptr, false);
    about.exec();
}

void MP3oEncWidget::ShowAboutBox() { runAboutBox(); }

void MP3oEncWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) menu->popup(event->globalPosition().toPoint());
}

void MP3oEncWidget::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) openEvent();
}

// On the first call after a stop, the current position becomes the origin. Later calls alternate
// around it: with an origin x of 100, the window goes to 80, 120, 80 and so on.
void MP3oEncWidget::shake() {
    shakeOffset = -shakeOffset;
    if (shakeFirst) {
        shakeOrigin = pos();
        shakeFirst = false;
    }
    move(shakeOrigin.x() + shakeOffset, shakeOrigin.y());
}

// Puts the window back at its origin and re-arms the origin capture for the next shake.
void MP3oEncWidget::stopShake() {
    shakeFirst = true;
    move(shakeOrigin);
    shakeTimer->stop();
}

void MP3oEncWidget::closeEvent(QCloseEvent* event) {
    int32_t handleState = EngineHandleIdle;
    // Only the handle state is read here; the other outputs are passed as null.
    EngineGetStatus(engineHandle, nullptr, &handleState, nullptr);
    if (handleState == EngineHandleIdle) {
        event->accept();
        return;
    }
    // The conversion is paused so that it makes no progress while the question is open.
    EnginePause(engineHandle);
    const QMessageBox::StandardButton answer =
        askWarning(QStringLiteral("MP3 KV Converter Warning"),
                   QStringLiteral("Do you really want to stop converting and\n quit the MP3 KV Converter?"),
                   QMessageBox::Yes | QMessageBox::No);
    if (answer == QMessageBox::Yes) {
        EngineStop(engineHandle);
        menuItem(MenuStop)->setEnabled(false);
        // The worker is waited for only while a batch timer runs, so an accepted close never
        // leaves it writing.
        if (batchTimerId != 0) {
            killTimer(batchTimerId);
            workerThread.Wait();
            batchTimerId = 0;
        }
        event->accept();
    } else if (answer == QMessageBox::No) {
        EngineResume(engineHandle);
        event->ignore();
    } else {
        // The box closed without an answer: the conversion stays paused and the window open.
        event->ignore();
    }
}
