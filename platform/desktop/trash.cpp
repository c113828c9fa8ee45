/*
 * Hands a path to GIO's trash call and turns a GError into a base error. The message is copied
 * before g_clear_error frees the error that owns it; the GFile releases itself through unique_ptr.
 */
#include "platform/desktop/trash.h"

#include <gio/gio.h>

#include <memory>

namespace korvaine::desktop {

namespace {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

}  // namespace

base::Result<void> move_to_trash(const std::filesystem::path& path) {
  const std::unique_ptr<GFile, ObjectUnref> file(g_file_new_for_path(path.c_str()));
  GError* error = nullptr;
  if (g_file_trash(file.get(), nullptr, &error)) return base::Result<void>();
  std::string message = error && error->message ? error->message : "GIO gave no reason";
  g_clear_error(&error);
  return base::make_error(std::move(message));
}

}  // namespace korvaine::desktop
