// SPDX-License-Identifier: GPL-3.0-or-later
// Linked into a test build of the launcher's own main(): as soon as the window is first exposed, prints what
// every number row shows, one "caption=value" line each, in C notation, and ends the program with 0.

#include <QAbstractSpinBox>
#include <QApplication>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QLabel>
#include <QObject>
#include <QSpinBox>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <iostream>

namespace {

void print_number_rows()
{
    const auto windows = QApplication::topLevelWidgets();
    for (const QWidget *window : windows) {
        const auto labels = window->findChildren<QLabel *>();
        for (const QLabel *label : labels) {
            std::cout << label->text().toStdString() << '=';
            if (const auto *real = qobject_cast<QDoubleSpinBox *>(label->buddy()))
                std::cout << QByteArray::number(real->value(), 'f', 2).toStdString();
            else if (const auto *integer = qobject_cast<QSpinBox *>(label->buddy()))
                std::cout << integer->value();
            std::cout << '\n';
        }
    }
    std::cout << std::flush;
}

class PrintOnFirstExpose : public QObject
{
public:
    explicit PrintOnFirstExpose(QObject *parent)
        : QObject(parent)
    {
        m_printTimer.setSingleShot(true);
        connect(&m_printTimer, &QTimer::timeout, this, [] {
            print_number_rows();
            QCoreApplication::exit(0);
        });
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Expose && !m_printTimer.isActive() && !m_done
            && qobject_cast<QWindow *>(watched) != nullptr) {
            m_done = true;
            m_printTimer.start(0);
        }
        return false;
    }

private:
    QTimer m_printTimer;
    bool m_done = false;
};

void install_probe()
{
    qApp->installEventFilter(new PrintOnFirstExpose(qApp));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(install_probe)
