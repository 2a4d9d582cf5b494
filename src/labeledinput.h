#ifndef LABELEDINPUT_H
#define LABELEDINPUT_H

#include <QHBoxLayout>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <utility>

// One row of a page: a caption with its input widget to the right of it, in a plain container widget that the
// page adds to its own layout. The page's widget tree owns the three widgets; the page holds the record itself.
template <typename Input>
struct LabeledInput
{
    QWidget *container = nullptr;
    Input *input = nullptr;
    QLabel *label = nullptr;
};

template <typename Input, typename... InputArguments>
LabeledInput<Input> make_labeled_input(const QString &caption, InputArguments &&...inputArguments)
{
    auto *input = new Input(std::forward<InputArguments>(inputArguments)...);
    LabeledInput<Input> row;
    row.input = input;
    auto *layout = new QHBoxLayout;
    row.container = new QWidget;
    row.label = new QLabel(caption);
    layout->addWidget(row.label);
    layout->addWidget(row.input);
    row.container->setLayout(layout);
    return row;
}

#endif // LABELEDINPUT_H
