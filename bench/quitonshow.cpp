// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded into a Qt program, ends its event loop with 0 as soon as its first window has been exposed, once
// the paint that the exposure asks for has been done, so that a whole run measures start-up to a shown window.

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWindow>

namespace {

class QuitOnFirstExpose : public QObject
{
public:
    explicit QuitOnFirstExpose(QObject *parent)
        : QObject(parent)
    {
        m_quitTimer.setSingleShot(true);
        connect(&m_quitTimer, &QTimer::timeout, this, [] { QCoreApplication::exit(0); });
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Expose && !m_quitting) {
            const auto *window = qobject_cast<QWindow *>(watched);
            if (window != nullptr && window->isExposed()) {
                m_quitting = true;
                m_quitTimer.start(0);
            }
        }
        return false;
    }

private:
    QTimer m_quitTimer;
    bool m_quitting = false;
};

void install_filter()
{
    qApp->installEventFilter(new QuitOnFirstExpose(qApp));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(install_filter)
