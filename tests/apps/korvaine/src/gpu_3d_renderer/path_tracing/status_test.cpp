/*
 * Puts the path-tracing state into each condition a caller can meet, compares the three queries'
 * answers with a table, then checks the render-mode mask and the rule for a settled frame. ask()
 * builds a fresh state per case, changes it through its lock or the progress store, and returns
 * the answers as one value. Times are offsets from a default-constructed time point, so elapsed
 * seconds are exact and no test has to sleep.
 */
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "tests/apps/korvaine/src/gpu_3d_renderer/path_tracing/client/test_renderers.h"

namespace korvaine::gpu_3d_renderer::path_tracing {
namespace {

using namespace std::chrono_literals;

enum class Kind { missing, busy, poisoned, loading, failed, ready };

struct Answers {
  bool possible;
  bool available;
  std::string text;
};

// The three queries on a state of `kind`, a busy one held by another thread meanwhile.
Answers ask(Kind kind) {
  if (kind == Kind::missing) {
    return {path_tracing_possible(nullptr), path_tracing_available(nullptr), path_tracing_status_text(nullptr, nullptr)};
  }
  const Clock::time_point start{};
  PathTracingState state(start);
  // The exception destroys the lock during stack unwinding, which sets this case apart from an
  // ordinary release. The catch keeps the state alive for the query.
  if (kind == Kind::poisoned) {
    try {
      auto lock = state.lock();
      throw std::runtime_error("inside");
    } catch (const std::runtime_error&) {
    }
  } else if (kind == Kind::failed) {
    state.lock().status() = Failed{"Path tracing backend could not be loaded: gone"};
  } else if (kind == Kind::ready) {
    auto ready = std::make_unique<Ready>();
    // Made before the lock is taken, so the library is not loaded while the state is held.
    ready->renderer = korvaine::path_tracing::testing::make_renderer(
        korvaine::path_tracing::testing::kFakeLibraries / "no_update_materials");
    state.lock().status() = std::move(ready);
  } else if (kind == Kind::loading) {
    store_path_tracing_progress(state, 7);
  }
  // Asks five seconds after the state's start, which gives the "5 s elapsed" of the loading text.
  auto query = [&] {
    return Answers{path_tracing_possible(&state), path_tracing_available(&state),
                   path_tracing_status_text(&state, nullptr, start + 5s)};
  };
  if (kind != Kind::busy) return query();
  // held says that the lock is taken, done lets the holder release it. The query runs in between
  // and must answer without waiting for the lock; a blocking one would never reach
  // done.set_value().
  std::promise<void> held, done;
  std::thread holder([&] {
    auto lock = state.lock();
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  Answers answers = query();
  done.set_value();
  holder.join();
  return answers;
}

TEST(PathTracingQueries, EveryStateOfTheLibrary) {
  const std::string preparing = "Preparing model for rendering\xE2\x80\xA6";
  struct Case {
    Kind kind;
    const char* name;
    bool possible;
    bool available;
    std::string text;
  };
  const Case cases[] = {
      {Kind::missing, "missing", false, false, "Native path-tracing backend is unavailable"},
      {Kind::busy, "busy", true, true, preparing},
      {Kind::poisoned, "poisoned", false, true, preparing},
      {Kind::loading, "loading", true, true, "Running the path-tracing test render (5 s elapsed)\xE2\x80\xA6"},
      {Kind::failed, "failed", false, false, "Path tracing backend could not be loaded: gone"},
      {Kind::ready, "ready", true, true,
       "CPU ray tracing with progressive global illumination; CPU frame copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answers a = ask(c.kind);
    EXPECT_EQ(a.possible, c.possible);
    EXPECT_EQ(a.available, c.available);
    EXPECT_EQ(a.text, c.text);
  }
}

TEST(RenderModeAvailability, SurfacesTexturesAndPathTracing) {
  constexpr std::uint64_t wire = 1, shaded = (1ull << 8) | (1ull << 16), textured = 1ull << 24, traced = 1ull << 32;
  struct Case {
    SceneModeFlags scene;
    bool possible;
    std::uint64_t bits;
  };
  // Without surfaces, neither a texture nor a possible path tracer adds a bit, so the first two
  // rows stay at wire.
  const Case cases[] = {
      {{false, false}, true, wire},
      {{false, true}, true, wire},
      {{true, false}, false, wire | shaded},
      {{true, true}, false, wire | shaded | textured},
      {{true, false}, true, wire | shaded | traced},
      {{true, true}, true, wire | shaded | textured | traced},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_mode_availability(c.scene, c.possible), c.bits)
        << c.scene.has_surfaces << c.scene.has_diffuse_texture << c.possible;
  }
}

TEST(PathTracingFrameSettled, TwoWholeSecondsAnd256Frames) {
  const Clock::time_point start{};
  DriverCache record;
  // Frames and time would both be enough here; only the unset first_accumulated_frame holds the
  // answer back.
  record.accumulated_frames = 300;
  EXPECT_FALSE(path_tracing_frame_settled(record, start + 10s));  // accumulation not started
  record.first_accumulated_frame = start;
  // Both limits are inclusive and both must hold: 256 frames settle at 2 s but not at 1.9 s, and
  // 255 frames do not settle even at 10 s.
  record.accumulated_frames = 256;
  EXPECT_FALSE(path_tracing_frame_settled(record, start + 1900ms));
  EXPECT_TRUE(path_tracing_frame_settled(record, start + 2s));
  record.accumulated_frames = 255;
  EXPECT_FALSE(path_tracing_frame_settled(record, start + 10s));
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer::path_tracing
