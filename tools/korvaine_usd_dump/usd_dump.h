// korvaine-usd-dump: prints what the USD stage reader makes of a file. The composed prim tree
// (path, specifier, type, status, API schemas, instanceable, instance or proxy) after the
// composition errors and the prototype count, with each prim's attributes (type,
// default, samples or the value at a time code, metadata), relationships and connections;
// with --layers, each layer's specs as read. The text is stable, so tests compare it with
// checked-in copies. Single-thread.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "formats/usd/layer.h"
#include "formats/usd/stage.h"
#include "libs/base/result.h"

namespace korvaine::usd_dump {

struct DumpOptions {
  std::filesystem::path file;
  bool layers = false;
  std::optional<double> at;  // print values at this time code instead of defaults and samples
  // Instead of the prim tree, at TIME (the stage's start time code without --at): each
  // Xformable's world matrix; each mesh's bound material and preview-surface records; each
  // skeleton binding with its skinning transforms.
  bool world = false;
  bool materials = false;
  bool skeletons = false;
};

// "korvaine-usd-dump FILE [--layers] [--at TIME] [--world] [--materials] [--skeletons]";
// fails with a usage text.
base::Result<DumpOptions> parse_arguments(const std::vector<std::string>& arguments);

// USDA-like text of a value: 1.5, (1, 2, 3), [0, 1], "text", @asset@, None, { int a = 1 }.
std::string value_text(const usd::Value& value);

std::string dump_stage(const usd::Stage& stage, const DumpOptions& options);
// The --world, --materials and --skeletons sections that `options` asks for.
std::string dump_queries(const usd::Stage& stage, const DumpOptions& options);
std::string dump_layer(const usd::Layer& layer);

// Opens the file and prints the dump; returns the exit status (0, or 1 with the error on `err`).
int run(const DumpOptions& options, std::ostream& out, std::ostream& err);

}  // namespace korvaine::usd_dump
