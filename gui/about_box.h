// The About dialog: logo, product and version text, legal notice and an OK button.
#pragma once

#include <QDialog>
#include <QPixmap>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

// The form: widgets and layouts, texts set by languageChange.
class AboutBox : public QDialog {
    Q_OBJECT

public:
    explicit AboutBox(QWidget* parent = nullptr, const char* name = nullptr, bool modal = false,
                      Qt::WindowFlags flags = {});

    QLabel* pixmapLabel2;
    QLabel* InfoLabel;
    QLabel* CopyrightLabel;
    QPushButton* PushButton1;

protected:
    QVBoxLayout* AboutBoxLayout;
    QHBoxLayout* layout7;
    QHBoxLayout* layout43;
    QHBoxLayout* layout26;

protected slots:
    virtual void languageChange();

private:
    QPixmap logoPixmap;
};

// The dialog as shown: fixed at its first size, with the version text filled in.
class AboutBoxImpl : public AboutBox {
    Q_OBJECT

public:
    explicit AboutBoxImpl(QWidget* parent = nullptr, const char* name = nullptr, bool modal = false);
};

// The build date as "Mmm dd yyyy", the day padded with a blank below 10.
const char* aboutBuildDate();
