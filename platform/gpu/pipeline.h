// Shader modules, render and compute pipelines and the pipeline cache.
// Shaders are GLSL 4.50 compiled at run time to SPIR-V, so callers may edit the source text
// (sample counts, scale constants) before creating a module; a compile error is an error
// text that keeps the compiler's line numbers. Pipelines are immutable and usable from any
// thread; compiling them on a worker thread while another thread renders is supported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "platform/gpu/types.h"

namespace korvaine::gpu {

namespace detail {
struct ShaderModuleObject;
struct RenderPipelineObject;
struct ComputePipelineObject;
struct PipelineCacheObject;
}  // namespace detail

// Compiles one GLSL stage to SPIR-V words. Errors read
// "Shader \"<label>\" failed to compile: <compiler log>" where the log names lines as
// "ERROR: 0:<line>: ...". Safe from any thread. The SPIR-V of the last 64 texts (by stage and
// text, preamble included) is kept, so compiling a text again costs a lookup; errors are not
// kept.
base::Result<std::vector<uint32_t>> compile_glsl(const ShaderModuleDescriptor& descriptor);

// The compiler's first compile of a process also builds its built-in function tables, which
// every later compile shares: a few hundred milliseconds on one core. Compiling a trivial text
// here, on a spare thread while the window and the device open, takes that off the path of the
// first real shader. Safe from any thread; a compile that meets the build in progress waits for
// it instead of repeating it.
void prepare_shader_compiler();

class ShaderModule {
 public:
  ShaderModule() = default;
  explicit ShaderModule(std::shared_ptr<detail::ShaderModuleObject> object)
      : object_(std::move(object)) {}
  ShaderModule(ShaderModule&&) noexcept = default;
  ShaderModule& operator=(ShaderModule&&) noexcept = default;
  ShaderModule(const ShaderModule&) = delete;
  ShaderModule& operator=(const ShaderModule&) = delete;

  explicit operator bool() const { return object_ != nullptr; }
  ShaderStageKind stage() const;
  const std::shared_ptr<detail::ShaderModuleObject>& object() const { return object_; }

 private:
  std::shared_ptr<detail::ShaderModuleObject> object_;
};

class RenderPipeline {
 public:
  RenderPipeline() = default;
  explicit RenderPipeline(std::shared_ptr<detail::RenderPipelineObject> object)
      : object_(std::move(object)) {}
  RenderPipeline(RenderPipeline&&) noexcept = default;
  RenderPipeline& operator=(RenderPipeline&&) noexcept = default;
  RenderPipeline(const RenderPipeline&) = delete;
  RenderPipeline& operator=(const RenderPipeline&) = delete;

  explicit operator bool() const { return object_ != nullptr; }
  const std::shared_ptr<detail::RenderPipelineObject>& object() const { return object_; }

 private:
  std::shared_ptr<detail::RenderPipelineObject> object_;
};

class ComputePipeline {
 public:
  ComputePipeline() = default;
  explicit ComputePipeline(std::shared_ptr<detail::ComputePipelineObject> object)
      : object_(std::move(object)) {}
  ComputePipeline(ComputePipeline&&) noexcept = default;
  ComputePipeline& operator=(ComputePipeline&&) noexcept = default;
  ComputePipeline(const ComputePipeline&) = delete;
  ComputePipeline& operator=(const ComputePipeline&) = delete;

  explicit operator bool() const { return object_ != nullptr; }
  const std::shared_ptr<detail::ComputePipelineObject>& object() const { return object_; }

 private:
  std::shared_ptr<detail::ComputePipelineObject> object_;
};

// A driver pipeline cache. Created from bytes a previous run saved (data the driver rejects
// gives an empty cache, see was_rejected); data() reads what it holds now. The cache is
// internally synchronised by the driver: pipelines may be created through it from several
// threads at once. Where its data is stored is the caller's business.
class PipelineCache {
 public:
  PipelineCache() = default;
  explicit PipelineCache(std::shared_ptr<detail::PipelineCacheObject> object)
      : object_(std::move(object)) {}
  PipelineCache(PipelineCache&&) noexcept = default;
  PipelineCache& operator=(PipelineCache&&) noexcept = default;
  PipelineCache(const PipelineCache&) = delete;
  PipelineCache& operator=(const PipelineCache&) = delete;

  explicit operator bool() const { return object_ != nullptr; }
  // True when initial bytes were given and the driver did not accept them.
  bool was_rejected() const;
  base::Result<std::vector<std::byte>> data() const;
  const std::shared_ptr<detail::PipelineCacheObject>& object() const { return object_; }

 private:
  std::shared_ptr<detail::PipelineCacheObject> object_;
};

}  // namespace korvaine::gpu
