// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef LABELEDINPUT_H
#define LABELEDINPUT_H

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <utility>

// One row of a page: a caption with its input widget to the right of it, in a plain container widget that the
// page adds to its own layout. The page's widget tree owns the three widgets; the page holds the record itself.
// The caption is the input's buddy, so that screen readers name the input by it.
template <typename Input>
struct LabeledInput
{
    QWidget *container = nullptr;
    Input *input = nullptr;
    QLabel *label = nullptr;
};

// A button is named by its own text, which a row's check box does not have: it is named by its caption.
inline void name_by_caption(QAbstractButton *button, const QString &caption)
{
    button->setAccessibleName(caption);
}
// Other inputs are named by their buddy label.
inline void name_by_caption(QWidget * /*input*/, const QString & /*caption*/) { }

template <typename Input, typename... InputArguments>
LabeledInput<Input> make_labeled_input(const QString &caption, InputArguments &&...inputArguments)
{
    auto *input = new Input(std::forward<InputArguments>(inputArguments)...);
    LabeledInput<Input> row;
    row.input = input;
    auto *layout = new QHBoxLayout;
    row.container = new QWidget;
    row.label = new QLabel(caption);
    row.label->setBuddy(row.input);
    name_by_caption(row.input, caption);
    layout->addWidget(row.label);
    layout->addWidget(row.input);
    row.container->setLayout(layout);
    return row;
}

#endif // LABELEDINPUT_H
