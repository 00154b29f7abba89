/*
 * Hands a message to the installed presenter, or prints it when there is none.
 */
#include "velmor/message_box.h"

#include <iostream>
#include <mutex>
#include <string>

namespace velmor {
namespace {

std::mutex g_mu;
MessageBoxPresenter g_presenter;

}  // namespace

void SetMessageBoxPresenter(MessageBoxPresenter presenter) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_presenter = std::move(presenter);
}

void ShowMessageBox(std::string_view caption, std::string_view message, int kind) {
  MessageBoxPresenter presenter;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // Copied so that the call runs outside the lock; a presenter that itself shows a message would
    // otherwise deadlock.
    presenter = g_presenter;
  }
  if (presenter) {
    presenter(caption, message, kind);
    return;
  }
  std::cerr << caption << ": " << message << std::endl;
}

}  // namespace velmor
