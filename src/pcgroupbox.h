// SPDX-License-Identifier: GPL-3.0-or-later
#ifndef PCGROUPBOX_H
#define PCGROUPBOX_H

#include <QGroupBox>

#include <cstdint>
#include <string>
#include <vector>

// One line of the machine list is "title: name; name; ...", with blanks anywhere and "//" starting a comment.
// These take it apart in this order: comment, blanks, title, names.

std::string remove_comments(std::string line);
std::string remove_spaces(std::string line);
// Returns the bytes before the first ':' and leaves the line holding the bytes after it.
std::string chop_name(std::string &line);
// Every piece followed by a ';' is a name, even an empty one; the last piece only when it is not empty.
std::vector<std::string> parse_machines(std::string machinePart);

// The names of the ticked check boxes below the widget, in widget-tree order, as the bytes they were made from.
std::vector<std::string> checked_machine_names(const QWidget &root);

// A titled column of check boxes, one per machine of a machine-list line.
class PCGroupBox : public QGroupBox
{
    Q_OBJECT

public:
    // Meta-object callers know the name list by these short names.
    using string = std::string;
    template <typename T>
    using vector = std::vector<T>;

    explicit PCGroupBox(string line);
    ~PCGroupBox() override;

    bool is_empty() const;

public slots:
    vector<string> selected_machines();
    void print_selected_machines();

private:
    std::uint64_t nb_machines = 0;
};

#endif // PCGROUPBOX_H
