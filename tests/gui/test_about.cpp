// The About dialog: fixed size, layout, logo, texts, and closing.
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest/QtTest>

#include "gui/about_box.h"
#include "tests/gui/stand_in_engine.h"
#include "tests/gui/test_window.h"

class AboutTest : public QObject {
    Q_OBJECT

private slots:
    // The dialog must cover at least the form's 442 x 478 and must not be resizable. Minimum and
    // maximum size both equal the current size, so a resize request made after showing leaves the
    // size where it was.
    void sizeIsFixedAndAtLeastTheFormSize() {
        AboutBoxImpl about;
        QVERIFY(about.width() >= 442);
        QVERIFY(about.height() >= 478);
        QCOMPARE(about.minimumSize(), about.size());
        QCOMPARE(about.maximumSize(), about.size());
        about.show();
        QVERIFY(QTest::qWaitForWindowExposed(&about));
        about.resize(about.width() + 100, about.height() + 100);
        QCOMPARE(about.size(), about.minimumSize());
    }

    // The info text starts with a fixed head. The 11 characters after the head must be the build
    // date in the form "Mmm dd yyyy", with the day padded by a space, and must equal
    // aboutBuildDate(). A closing bracket and three line breaks follow the date.
    void namesCaptionAndTexts() {
        AboutBoxImpl about;
        QCOMPARE(about.objectName(), QStringLiteral("AboutBox"));
        QCOMPARE(about.windowTitle(), QStringLiteral("About Kestelmoor ZTM MP3 KV Converter"));
        QVERIFY(!about.isModal());
        QCOMPARE(about.PushButton1->text(), QStringLiteral("OK"));
        QCOMPARE(about.PushButton1->objectName(), QStringLiteral("PushButton1"));
        QCOMPARE(about.InfoLabel->objectName(), QStringLiteral("InfoLabel"));
        QCOMPARE(about.CopyrightLabel->objectName(), QStringLiteral("CopyrightLabel"));
        QVERIFY(about.CopyrightLabel->wordWrap());
        QVERIFY(!about.CopyrightLabel->text().isEmpty());
        for (const char* name : {"AboutBoxLayout", "layout7", "layout43", "layout26"}) {
            QVERIFY2(about.findChild<QLayout*>(QString::fromLatin1(name)) != nullptr, name);
        }
        const QString info = about.InfoLabel->text();
        const QString head =
            QStringLiteral("MP3 Kelvoran Vantix Converter V 1.1.0 \n\n    tarn V1.1.0, ttarn V1.1.0 \n (build ");
        QVERIFY(info.startsWith(head));
        const QRegularExpression date(QStringLiteral("^[A-Z][a-z]{2} [ 123]\\d \\d{4}\\)\n\n\n"));
        QVERIFY2(date.match(info.mid(head.size())).hasMatch(), qPrintable(info));
        // Eleven characters is exactly "Mmm dd yyyy", the part the regular expression anchors
        // before the bracket.
        QCOMPARE(info.mid(head.size(), 11), QString::fromLatin1(aboutBuildDate()));
        QVERIFY(info.size() > head.size() + 16);  // edition and rights lines follow
    }

    // The label is pinned at 196 x 66 while its pixmap is 195 x 66. With scaling off, the picture
    // keeps its own size inside the panel frame.
    void logoLabel() {
        AboutBoxImpl about;
        QLabel* logo = about.pixmapLabel2;
        QCOMPARE(logo->objectName(), QStringLiteral("pixmapLabel2"));
        QCOMPARE(logo->minimumSize(), QSize(196, 66));
        QCOMPARE(logo->maximumSize(), QSize(196, 66));
        QCOMPARE(logo->pixmap().size(), QSize(195, 66));
        QCOMPARE(logo->frameShape(), QFrame::Panel);
        QVERIFY(!logo->hasScaledContents());
        QCOMPARE(logo->alignment(), Qt::Alignment(Qt::AlignTop));
        about.show();
        QVERIFY(QTest::qWaitForWindowExposed(&about));
        QCOMPARE(logo->size(), QSize(196, 66));
        // Centred between its two spacers.
        const int left = logo->geometry().left();
        // geometry().right() is the label's last column, so subtracting one more counts only the
        // free columns to its right. For example, a 442-wide dialog with the label ending at 318
        // leaves 442 - 318 - 1 = 123.
        const int right = about.width() - logo->geometry().right() - 1;
        QVERIFY(qAbs(left - right) <= 1);
    }

    void okAndCloseButtonEndTheDialog_data() {
        QTest::addColumn<bool>("useOk");
        QTest::newRow("OK") << true;
        QTest::newRow("close button") << false;
    }

    void okAndCloseButtonEndTheDialog() {
        QFETCH(bool, useOk);
        AboutBoxImpl about;
        // A zero-delay timer fires only after exec() has entered its own event loop. The click or
        // close therefore reaches a dialog that is already running modally, and exec() can return.
        QTimer::singleShot(0, &about, [&] {
            if (useOk) {
                about.PushButton1->click();
            } else {
                about.close();
            }
        });
        about.exec();
        QVERIFY(!about.isVisible());
    }

    // ShowAboutBox runs the dialog modally. The queued callback answers it from inside that nested
    // loop, so invokeMethod returns only after OK was clicked, and no modal widget is left
    // afterwards.
    void windowShowsTheDialogModallyAndCarriesOn() {
        standin::Reset();
        resetWindowGlobals();
        auto window = std::make_unique<MP3oEncWidget>();
        bool sawDialog = false;
        QTimer::singleShot(0, [&] {
            auto* about = qobject_cast<AboutBoxImpl*>(QApplication::activeModalWidget());
            // If the active modal widget is not the About dialog, sawDialog stays false and the
            // check below fails.
            if (about == nullptr) return;
            sawDialog = true;
            about->PushButton1->click();
        });
        QMetaObject::invokeMethod(window.get(), "ShowAboutBox");
        QVERIFY(sawDialog);
        QVERIFY(QApplication::topLevelWidgets().size() >= 1);
        QVERIFY(QApplication::activeModalWidget() == nullptr);
    }
};

QTEST_MAIN(AboutTest)
#include "test_about.moc"
