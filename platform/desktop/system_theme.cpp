/*
 * Reads GNOME's colour scheme setting and answers dark when it is not available. The schema and
 * its key are looked up first because g_settings_new and g_settings_get_string abort the process
 * when the schema or key does not exist.
 */
#include "platform/desktop/system_theme.h"

#include <gio/gio.h>

#include <cstring>

namespace korvaine::desktop {

bool system_prefers_dark() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return true;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (!schema) return true;
  const bool has_key = g_settings_schema_has_key(schema, "color-scheme");
  g_settings_schema_unref(schema);
  if (!has_key) return true;
  GSettings* settings = g_settings_new("org.gnome.desktop.interface");
  gchar* value = g_settings_get_string(settings, "color-scheme");
  const bool dark = value && std::strcmp(value, "prefer-dark") == 0;
  g_free(value);
  g_object_unref(settings);
  return dark;
}

}  // namespace korvaine::desktop
