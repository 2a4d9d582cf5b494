// SPDX-License-Identifier: GPL-3.0-or-later
#include "pcgroupbox.h"

#include "bytestring.h"

#include <QCheckBox>
#include <QVBoxLayout>

#include <algorithm>
#include <iostream>

// Turns one line of the machine list into a titled column of check boxes and reports which are
// ticked. The constructor passes the line through the free functions, each working on what the
// previous one left. Ticks are not stored separately: selected_machines() reads them from the
// child widgets at each call.
std::string remove_comments(std::string line)
{
    const auto comment = line.find("//");
    if (comment != std::string::npos)
        line.erase(comment);
    return line;
}

std::string remove_spaces(std::string line)
{
    line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
    return line;
}

std::string chop_name(std::string &line)
{
    const auto colon = line.find(':');
    std::string title;
    // Without a colon the whole line becomes the title, and the swap leaves the line empty, so no
    // names follow.
    if (colon == std::string::npos) {
        title.swap(line);
        return title;
    }
    title = line.substr(0, colon);
    line.erase(0, colon + 1);
    return title;
}

std::vector<std::string> parse_machines(std::string machinePart)
{
    std::vector<std::string> names;
    std::size_t start = 0;
    for (auto separator = machinePart.find(';'); separator != std::string::npos;
         separator = machinePart.find(';', start)) {
        names.push_back(machinePart.substr(start, separator - start));
        start = separator + 1;
    }
    // For "a;b;" start ends at 4, the size, so no third name appears; for "a;b" it is 2 and "b" is
    // added here.
    if (start < machinePart.size()) {
        machinePart.erase(0, start);
        names.push_back(std::move(machinePart));
    }
    return names;
}

std::vector<std::string> checked_machine_names(const QWidget &root)
{
    std::vector<std::string> names;
    const auto boxes = root.findChildren<QCheckBox *>();
    for (const QCheckBox *box : boxes) {
        if (box->isChecked())
            names.push_back(bytes_from_text(box->text()));
    }
    return names;
}

PCGroupBox::PCGroupBox(string line)
{
    // Comments go first: removing blanks first would turn "/ /" into "//" and cut the line there.
    line = remove_spaces(remove_comments(std::move(line)));
    const string title = chop_name(line);
    setTitle(text_from_bytes(title));

    const vector<string> names = parse_machines(std::move(line));
    nb_machines = names.size();

    auto *layout = new QVBoxLayout;
    for (const string &name : names) {
        auto *box = new QCheckBox;
        box->setText(text_from_bytes(name));
        layout->addWidget(box);
    }
    // Makes the check boxes children of this group box, which then owns them and lets
    // findChildren() reach them.
    setLayout(layout);
}

PCGroupBox::~PCGroupBox() = default;

bool PCGroupBox::is_empty() const
{
    return nb_machines == 0;
}

PCGroupBox::vector<PCGroupBox::string> PCGroupBox::selected_machines()
{
    return checked_machine_names(*this);
}

void PCGroupBox::print_selected_machines()
{
    for (const string &name : selected_machines())
        std::cout << name << std::endl;
}
