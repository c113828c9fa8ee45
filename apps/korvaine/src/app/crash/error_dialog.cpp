#include "apps/korvaine/src/app/crash/error_dialog.h"

#include <SDL.h>

#include <cstdio>
#include <mutex>
#include <utility>

namespace korvaine::app {
namespace {

std::mutex hook_mutex;  // guards dialog_hook
ErrorDialogHook dialog_hook;

void show_native_dialog(const std::string& text) {
  // SDL's message box works before SDL_Init and without any window.
  if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Korvaine", text.c_str(), nullptr) != 0) {
    std::fprintf(stderr, "Korvaine: %s\n", text.c_str());
  }
}

}  // namespace

ErrorDialogHook replace_error_dialog_hook(ErrorDialogHook hook) {
  std::lock_guard lock(hook_mutex);
  std::swap(dialog_hook, hook);
  return hook;
}

void show_error_dialog(std::string_view text) {
  ErrorDialogHook hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = dialog_hook;
  }
  std::string owned(text);
  if (hook) {
    hook(owned);
  } else {
    show_native_dialog(owned);
  }
}

}  // namespace korvaine::app
