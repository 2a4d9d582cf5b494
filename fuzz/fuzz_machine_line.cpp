// SPDX-License-Identifier: GPL-3.0-or-later
// Any line of the machine list: the line functions take it apart as the syntax says, and a group box made
// from it shows exactly its names and hands back their bytes.

#include "fuzzcheck.h"
#include "pcgroupbox.h"

#include <QApplication>
#include <QCheckBox>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// The line without its comment and its blanks, read byte by byte.
std::string without_comment_and_blanks(const std::string &line)
{
    std::string kept;
    for (std::size_t index = 0; index < line.size(); ++index) {
        if (line[index] == '/' && index + 1 < line.size() && line[index + 1] == '/')
            break;
        if (line[index] != ' ')
            kept += line[index];
    }
    return kept;
}

std::string up_to_nul(const std::string &bytes)
{
    return bytes.substr(0, bytes.find('\0'));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Kept until the process ends: libFuzzer leaves through exit(), after Qt's own statics are gone.
    static QApplication *const application = new QApplication(*argc, *argv);
    Q_UNUSED(application);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string line(reinterpret_cast<const char *>(data), size);
    const std::string cleaned = without_comment_and_blanks(line);

    std::string machinePart = remove_spaces(remove_comments(line));
    FUZZ_CHECK(machinePart == cleaned);
    const std::string title = chop_name(machinePart);
    FUZZ_CHECK(title.find(':') == std::string::npos);
    const std::vector<std::string> names = parse_machines(machinePart);

    // Title, ':' and the names joined by ';' give back the line's bytes outside blanks and comment.
    std::string rebuilt = title;
    if (cleaned.find(':') != std::string::npos) {
        rebuilt += ':';
        for (std::size_t index = 0; index < names.size(); ++index) {
            FUZZ_CHECK(names[index].find_first_of("; ") == std::string::npos);
            if (index > 0)
                rebuilt += ';';
            rebuilt += names[index];
        }
        if (!machinePart.empty() && machinePart.back() == ';')
            rebuilt += ';';
    } else {
        FUZZ_CHECK(names.empty());
    }
    FUZZ_CHECK(rebuilt == cleaned);

    PCGroupBox box(line);
    FUZZ_CHECK(box.is_empty() == names.empty());
    FUZZ_CHECK(box.title().toLatin1().toStdString() == up_to_nul(title));
    const auto checkBoxes = box.findChildren<QCheckBox *>();
    FUZZ_CHECK(static_cast<std::size_t>(checkBoxes.size()) == names.size());
    for (QCheckBox *checkBox : checkBoxes)
        checkBox->setChecked(true);
    const std::vector<std::string> selected = box.selected_machines();
    FUZZ_CHECK(selected.size() == names.size());
    for (std::size_t index = 0; index < names.size(); ++index)
        FUZZ_CHECK(selected[index] == up_to_nul(names[index]));
    return 0;
}
