// The CAD mesh cache: validated tessellations of STEP and IGES files kept on disk under the
// SHA-256 of the source bytes, so a second open of an unchanged file skips reading and
// meshing. Entries live in <user caches>/step-mesh-v4/<64 hex digits>, format "KVSTEP05":
//
//   magic "KVSTEP05" | P, N, I (u32) | positions (P f64) | normals (N f64) | indices (I u32)
//   | triangle colours (T u32) | triangle solids (T u32) | J (u32) | hierarchy JSON (J bytes)
//   | SHA-256 of everything before it (32 bytes)            all little-endian, T = I / 3
//
// Every check failing on read is a silent miss; a failed store reports nothing and leaves no
// partial entry. No lock is taken: the writer renames a complete, synced temporary file into
// place, and every entry carries its digest. Free functions, safe from any thread and from
// several processes at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/korvaine/src/document/step_cache/cad_tessellation.h"

namespace korvaine::document {

inline constexpr char step_cache_magic[] = "KVSTEP05";
inline constexpr std::size_t step_cache_max_json_bytes = 16'777'216;
inline constexpr std::uint64_t gib_bytes = 1'073'741'824;
// The size limit the preferences start with.
inline constexpr std::uint32_t default_step_cache_limit_gib = 3;

// <user caches>/step-mesh-v4; none when no home folder is known. Creates nothing.
std::optional<std::filesystem::path> step_cache_dir();

// True for a cache entry name: exactly 64 hexadecimal digits, either case.
bool is_step_cache_entry_name(std::string_view name);

// The entry for `source`: the cache folder joined with the SHA-256 of the key, in lower-case
// hex. The key is `key_salt` (the CAD bridge's version text, so new meshing parameters or a
// new kernel never serve old tessellations), then "IGES-v1" when `iges` is set, then the
// source bytes. None when the source cannot be read or the folder cannot be located.
std::optional<std::filesystem::path> step_cache_path(const std::filesystem::path& source,
                                                     bool iges, std::string_view key_salt);

// The entry's bytes in the format above; none when the record cannot be stored (counts that
// disagree, more than 2^32 - 1 scalars, a hierarchy longer than the JSON limit).
std::optional<std::vector<std::uint8_t>> encode_step_cache_entry(const CadTessellation& mesh);
// The record of an entry's bytes; none on any failed check.
std::optional<CadTessellation> decode_step_cache_entry(std::span<const std::uint8_t> bytes);

// A hit or a silent miss. The file's size is checked against its header before the whole
// file is read.
std::optional<CadTessellation> step_cache_load(const std::filesystem::path& entry);

// Writes the entry atomically (folder mode 0700), then evicts with `limit_gib` (none:
// unlimited; 0 counts as 1). Reports nothing.
void step_cache_store(const std::filesystem::path& entry, const CadTessellation& mesh,
                      std::optional<std::uint32_t> limit_gib);
// The same with the limit read only once the entry is in place (the importer reads it from
// the preferences file, which other threads may be saving).
void step_cache_store(const std::filesystem::path& entry, const CadTessellation& mesh,
                      const std::function<std::optional<std::uint32_t>()>& limit_gib);

// Removes the oldest entries of `folder` (no modification time first) while their total
// exceeds `limit_bytes`, and temporary files of crashed writes older than an hour. Returns
// the total left.
std::uint64_t evict_step_cache(const std::filesystem::path& folder, std::uint64_t limit_bytes);

// True for the name of a temporary file a store writes before its rename.
bool is_step_cache_temp_name(std::string_view name);

}  // namespace korvaine::document
