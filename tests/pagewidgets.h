// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef PAGEWIDGETS_H
#define PAGEWIDGETS_H

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLayout>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <algorithm>

// The input widget of the row whose caption is the given text.
template <typename Input>
Input *input_of_row(const QWidget &page, const QString &caption)
{
    const auto labels = page.findChildren<QLabel *>();
    const auto label = std::find_if(labels.cbegin(), labels.cend(), [&caption](const QLabel *candidate) {
        return candidate->text() == caption && candidate->parentWidget() != nullptr;
    });
    return label == labels.cend() ? nullptr : (*label)->parentWidget()->template findChild<Input *>();
}

// What a row of widgets reads from left to right (or top to bottom): each row's caption, or a button's text.
inline QStringList captions_of(const QLayout &layout)
{
    QStringList captions;
    for (int index = 0; index < layout.count(); ++index) {
        const QWidget *widget = layout.itemAt(index)->widget();
        if (widget == nullptr) {
            captions << QStringLiteral("<not a widget>");
        } else if (const auto *label = widget->findChild<QLabel *>()) {
            captions << label->text();
        } else {
            captions << widget->property("text").toString();
        }
    }
    return captions;
}

// A click on the box's indicator, where a user ticks it.
inline void click_check_box(QCheckBox *box)
{
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    QTest::mouseClick(box, Qt::LeftButton, {}, indicator.center());
}

// Shows the window, closes it as soon as the event loop runs, and returns the loop's result.
inline int exec_until_closed(QWidget &window)
{
    window.setVisible(true);
    QTimer closer;
    closer.setSingleShot(true);
    QObject::connect(&closer, &QTimer::timeout, &window, &QWidget::close);
    closer.start(0);
    return QApplication::exec();
}

#endif // PAGEWIDGETS_H
