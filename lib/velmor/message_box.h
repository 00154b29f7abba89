// A modal message for the person at the machine.
#pragma once

#include <functional>
#include <string_view>

namespace velmor {

enum MessageBoxKind : int {
  kMessageBoxPlain = 0,
  kMessageBoxInformation = 1,
  kMessageBoxError = 2
};

// Shows `message` under `caption` and returns when it has been seen. Console programs
// print one line on standard error; a program with a desktop shell installs its own
// presenter first. `kind` 1 is information, 2 an error, anything else plain.
void ShowMessageBox(std::string_view caption, std::string_view message, int kind);

using MessageBoxPresenter =
    std::function<void(std::string_view caption, std::string_view message, int kind)>;

// Replaces the presenter for the whole process (nullptr restores the console line).
// Not meant to race with ShowMessageBox: install it at start.
void SetMessageBoxPresenter(MessageBoxPresenter presenter);

}  // namespace velmor
