/*
 * Builds the About dialog as one vertical layout. Expanding vertical gaps separate a logo row, an
 * information row, the wrapped notice and a button row, and each row centres its widget between
 * equal expanding spacers. languageChange fills the translatable texts. AboutBoxImpl then freezes
 * the dialog at the size the base constructor gave it and replaces the information label's
 * placeholder with the version text and build date.
 */
#include "gui/about_box.h"

#include <QByteArray>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "gui/art/kv_logo.xpm"

namespace {

// Fixed width 21, expanding height: the gaps share any extra height, spreading the rows down the
// dialog.
QSpacerItem* verticalGap() { return new QSpacerItem(21, 16, QSizePolicy::Minimum, QSizePolicy::Expanding); }

QSpacerItem* horizontalGap(int width, int height) {
    return new QSpacerItem(width, height, QSizePolicy::Expanding, QSizePolicy::Minimum);
}

// Rows get no margins of their own, since the outer layout's 11-pixel margins already frame them.
QHBoxLayout* row(const char* name) {
    auto* layout = new QHBoxLayout();
    layout->setObjectName(QString::fromLatin1(name));
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    return layout;
}

}  // namespace

// __DATE__ is fixed when this file is compiled.
const char* aboutBuildDate() {
    // __DATE__ is "Mmm dd yyyy" with a blank before a one-digit day, the form the text wants.
    return __DATE__;
}

AboutBox::AboutBox(QWidget* parent, const char* name, bool modal, Qt::WindowFlags flags)
    : QDialog(parent, flags), logoPixmap(kv_logo_xpm) {
    setObjectName(QString::fromLatin1(name != nullptr ? name : "AboutBox"));
    setModal(modal);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The new policy keeps the height-for-width flag of the current one.
    policy.setHeightForWidth(sizePolicy().hasHeightForWidth());
    setSizePolicy(policy);
    setMinimumSize(0, 0);

    AboutBoxLayout = new QVBoxLayout(this);
    AboutBoxLayout->setObjectName(QStringLiteral("AboutBoxLayout"));
    AboutBoxLayout->setContentsMargins(11, 11, 11, 11);
    AboutBoxLayout->setSpacing(6);
    AboutBoxLayout->addItem(verticalGap());

    layout7 = row("layout7");
    layout7->addItem(horizontalGap(166, 21));
    pixmapLabel2 = new QLabel(this);
    pixmapLabel2->setObjectName(QStringLiteral("pixmapLabel2"));
    pixmapLabel2->setMinimumSize(196, 66);
    // Equal minimum and maximum sizes hold the logo label at 196 by 66 whatever the dialog's size.
    pixmapLabel2->setMaximumSize(196, 66);
    // The label paints no background of its own, so the dialog's shows through it.
    pixmapLabel2->setAutoFillBackground(false);
    pixmapLabel2->setFrameShape(QFrame::Panel);
    pixmapLabel2->setPixmap(logoPixmap);
    pixmapLabel2->setScaledContents(false);
    pixmapLabel2->setAlignment(Qt::AlignTop);
    layout7->addWidget(pixmapLabel2);
    layout7->addItem(horizontalGap(166, 21));
    AboutBoxLayout->addLayout(layout7);
    AboutBoxLayout->addItem(verticalGap());

    layout43 = row("layout43");
    layout43->addItem(horizontalGap(155, 31));
    InfoLabel = new QLabel(this);
    InfoLabel->setObjectName(QStringLiteral("InfoLabel"));
    InfoLabel->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
    InfoLabel->setAlignment(Qt::AlignCenter);
    // As plain text, the label shows the newlines in its text as line breaks and interprets no
    // markup.
    InfoLabel->setTextFormat(Qt::PlainText);
    layout43->addWidget(InfoLabel);
    layout43->addItem(horizontalGap(150, 20));
    AboutBoxLayout->addLayout(layout43);
    AboutBoxLayout->addItem(verticalGap());

    CopyrightLabel = new QLabel(this);
    CopyrightLabel->setObjectName(QStringLiteral("CopyrightLabel"));
    CopyrightLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    CopyrightLabel->setMinimumSize(0, 0);
    CopyrightLabel->setMaximumSize(32767, 32767);
    CopyrightLabel->setScaledContents(false);
    // Word wrap lets the long notice break to the dialog's width, in addition to its own newlines.
    CopyrightLabel->setWordWrap(true);
    CopyrightLabel->setAlignment(Qt::AlignCenter);
    CopyrightLabel->setTextFormat(Qt::PlainText);
    AboutBoxLayout->addWidget(CopyrightLabel);
    AboutBoxLayout->addItem(verticalGap());

    layout26 = row("layout26");
    layout26->addItem(horizontalGap(220, 21));
    PushButton1 = new QPushButton(this);
    PushButton1->setObjectName(QStringLiteral("PushButton1"));
    layout26->addWidget(PushButton1);
    layout26->addItem(horizontalGap(220, 21));
    AboutBoxLayout->addLayout(layout26);

    // Texts are set before the resize so that minimumSizeHint below takes them into account.
    languageChange();
    // expandedTo takes the larger value in each dimension: with a hint of 300 by 500, the dialog
    // opens at 442 by 500.
    resize(QSize(442, 478).expandedTo(minimumSizeHint()));
    connect(PushButton1, &QPushButton::clicked, this, &QWidget::close);
}

void AboutBox::languageChange() {
    setWindowTitle(tr("About Kestelmoor ZTM MP3 KV Converter"));
    InfoLabel->setText(tr("Version"));
    CopyrightLabel->setText(
        tr("This program is provided as it is, without any warranty, express or implied, including "
           "fitness for a particular purpose. You use it at your own risk.\n"
           "MP3 files you convert remain subject to the rights of their owners.\n"
           "Please send problem reports and comments to Kestelmoor ZTM."));
    PushButton1->setText(tr("OK"));
}

AboutBoxImpl::AboutBoxImpl(QWidget* parent, const char* name, bool modal) : AboutBox(parent, name, modal) {
    // This runs after the base constructor has resized the dialog, so the fixed size is that first
    // size and the user cannot resize the dialog.
    setFixedSize(width(), height());
    QByteArray info;
    info.reserve(512);
    info += "MP3 Kelvoran Vantix Converter V 1.1.0 \n\n";
    info += "    tarn V1.1.0, ttarn V1.1.0 \n";
    info += " (build ";
    info += aboutBuildDate();
    info += ")\n";
    info += "\n\n";
    info += "Desktop edition for Linux\n";
    info += "(c) Kestelmoor ZTM. All rights reserved.\n";
    info += "MP3 KV is a trademark of Kestelmoor ZTM.";
    // Overwrites the placeholder that languageChange put in InfoLabel; the bytes are read as
    // Latin-1.
    InfoLabel->setText(QString::fromLatin1(info));
}
