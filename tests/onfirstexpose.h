// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef ONFIRSTEXPOSE_H
#define ONFIRSTEXPOSE_H

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWindow>

#include <functional>
#include <utility>

// Installed on the application by a module loaded into a Qt program: once the program's first window has been
// exposed, and the paint that the exposure asks for done, runs the action from the event loop, then ends the
// loop with 0.
class OnFirstExpose : public QObject
{
public:
    OnFirstExpose(QObject *parent, std::function<void()> action)
        : QObject(parent)
        , m_action(std::move(action))
    {
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_action();
            QCoreApplication::exit(0);
        });
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Expose && !m_exposed) {
            const auto *window = qobject_cast<QWindow *>(watched);
            if (window != nullptr && window->isExposed()) {
                m_exposed = true;
                m_timer.start(0);
            }
        }
        return false;
    }

private:
    std::function<void()> m_action;
    QTimer m_timer;
    bool m_exposed = false;
};

#endif // ONFIRSTEXPOSE_H
