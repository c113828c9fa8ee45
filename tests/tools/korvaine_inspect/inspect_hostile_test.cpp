// The inspect tool as a process over files that crash, hang or exhaust readers: each ends with
// an error text and exit status 1, never a signal, and the process stays far below 2 GB.
#include <gtest/gtest.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "tests/formats/fbx/fbx_test_writer.h"
#include "tests/support/temp_folder.h"

// POSIX leaves this declaration to the program. The list is handed to the child, so the cache and
// config folders set by the tests reach the tool.
extern char** environ;

namespace korvaine {
namespace {

namespace fs = std::filesystem;

// The outcome of one child process. `status` is the raw wait status, to be read with WIFEXITED and
// its relatives, not an exit code. It stays 0 when the tool could not be started, which the checks
// for exit status 1 then report as a failure.
struct Finished {
  int status = 0;
  long peak_kib = 0;
  bool timed_out = false;
  std::string errors;
};

// Runs the inspect tool on `file` with its standard error in `log`; kills it after `limit`.
Finished inspect(const fs::path& file, const fs::path& log, std::chrono::seconds limit) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The log is emptied on each start, so a run never shows the errors of the one before. A file
  // also cannot fill up and block the child as an unread pipe could.
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string tool = KORVAINE_INSPECT_TOOL;
  // posix_spawn wants an array of char pointers ended by null, with the program's own name first.
  // It does not write through them, so the casts are only for the type.
  std::vector<char*> arguments{const_cast<char*>(tool.c_str()), const_cast<char*>(file.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, arguments.data(), environ);
  // The actions are used up once the call returns, so they are released here for both outcomes.
  posix_spawn_file_actions_destroy(&actions);
  Finished out;
  if (spawned != 0) {
    out.errors = "could not start the inspect tool";
    return out;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  rusage usage{};
  for (;;) {
    // With WNOHANG this returns 0 while the child still runs, so the loop can watch the deadline
    // between polls 20 ms apart. wait4 is used because it also gives the resource usage of this
    // one child.
    const pid_t done = ::wait4(pid, &out.status, WNOHANG, &usage);
    if (done == pid) break;
    // Past the deadline the child is killed and then waited for without WNOHANG. That wait
    // collects the dead process and fills in its status and usage, so the lines after the loop
    // work the same either way.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &out.status, 0, &usage);
      out.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Linux gives this peak in KiB. It also covers processes the child itself waited for, as the
  // largest single one and not as a sum.
  out.peak_kib = usage.ru_maxrss;
  std::ifstream in(log);
  out.errors.assign(std::istreambuf_iterator<char>(in), {});
  return out;
}

// The cache and config folders are moved into the temporary folder before the first start, so no
// run reads or changes those of the user. Each file is then run in its own process, where a crash
// cannot take the test down.
TEST(InspectHostile, EveryHostileFileEndsInAnErrorText) {
  test_support::TempFolder temp;
  ::setenv("XDG_CACHE_HOME", (temp.path() / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (temp.path() / "config").c_str(), 1);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(KORVAINE_HOSTILE_FIXTURES)) {
    const std::string name = entry.path().filename().string();
    // The never-ending read is ended by the worker's time limit, tested with a short limit at
    // the importer; the default limit is ten minutes.
    if (name == "README.md" || entry.path().extension() == ".py" || name.starts_with("L_")) continue;
    files.push_back(entry.path());
  }
  // One record of 100,000 nested parentheses: a stack overflow in the CAD kernel.
  const fs::path deep = temp.path() / "deep.step";
  {
    // The inner scope closes the stream, so the whole record is on disk before the tool opens it.
    // The parentheses balance, 100,000 of each, so depth is what strains the reader.
    std::ofstream out(deep, std::ios::binary);
    out << "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('','',(''),(''),'','','');\n"
           "FILE_SCHEMA(('AUTOMOTIVE_DESIGN'));\nENDSEC;\nDATA;\n#1=CARTESIAN_POINT('',(0.,0.,0.),"
        << std::string(100'000, '(') << std::string(100'000, ')') << ");\nENDSEC;\nEND-ISO-10303-21;\n";
  }
  files.push_back(deep);
  // The file made above counts as one, so at least 13 must come from the fixture folder. Without
  // this an almost empty folder would pass unnoticed.
  ASSERT_GE(files.size(), 14u);

  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const Finished run = inspect(file, temp.path() / "errors.txt", std::chrono::seconds(300));
    EXPECT_FALSE(run.timed_out);
    // The exit status only has a meaning after a normal exit, so a signal ends the test here and
    // is named in the message.
    ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status);
    EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.errors;
    // The tool's own line; the CAD worker's diagnostics (sanitiser reports) may come first.
    const std::string line = file.filename().string() + ": ";
    // The line may open the log or follow another line, but a file name in the middle of some
    // other message does not count.
    EXPECT_TRUE(run.errors.starts_with(line) || run.errors.find("\n" + line) != std::string::npos) << run.errors;
    // The figure is in KiB: 2 << 20 = 2,097,152 KiB, which is 2 GiB.
    EXPECT_LT(run.peak_kib, 2l << 20) << run.errors;
  }
}

// A binary FBX 7.4 file of `arrays` double arrays of 1 GiB of zeros each, zlib-compressed (about
// 1 MB per array), under one Vertices record.
void write_fbx_of_zero_arrays(const fs::path& path, int arrays) {
  std::vector<std::uint8_t> packed;
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, 9), Z_OK);
  std::vector<std::uint8_t> zeros(1 << 20, 0), out(1 << 16);
  // The same block of 1 MiB of zeros goes in 1024 times, which makes 1 GiB without ever holding it
  // in memory. The extra pass, with chunk at 1024, has no input and only finishes the stream.
  for (int chunk = 0; chunk <= 1024; ++chunk) {
    z.next_in = zeros.data();
    z.avail_in = chunk < 1024 ? static_cast<uInt>(zeros.size()) : 0;
    const int flush = chunk < 1024 ? Z_NO_FLUSH : Z_FINISH;
    // A full output buffer means deflate may have more to give, so it is called again until it
    // leaves room.
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      packed.insert(packed.end(), out.data(), out.data() + (out.size() - z.avail_out));
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  // One array property: the type letter for doubles, then the element count, the encoding and the
  // packed size as 32-bit numbers, then the packed bytes. The count is 2^30 / 8 = 134,217,728
  // doubles.
  std::string property(1, 'd');
  // Copies the number in the byte order of the host, so the file is right only on a little-endian
  // machine, as the format asks.
  auto put32 = [](std::string& to, std::uint32_t v) { to.append(reinterpret_cast<const char*>(&v), 4); };
  put32(property, (1u << 30) / 8);
  put32(property, 1);
  put32(property, static_cast<std::uint32_t>(packed.size()));
  property.append(packed.begin(), packed.end());
  std::string properties;
  for (int k = 0; k < arrays; ++k) properties += property;
  const std::string name = "Vertices";
  // The explicit length of 23 keeps the zero bytes inside the signature; a string built from the
  // bare pointer would end at the first one.
  std::string file("Kaydara FBX Binary  \0\x1a\0", 23);
  put32(file, 7400);
  // A record starts with its end as an offset from the start of the file: 27 bytes of signature
  // and version, 13 of record header (three 32-bit numbers and the name length), the name and the
  // properties.
  put32(file, static_cast<std::uint32_t>(27 + 13 + name.size() + properties.size()));
  put32(file, static_cast<std::uint32_t>(arrays));
  put32(file, static_cast<std::uint32_t>(properties.size()));
  file += static_cast<char>(name.size());
  // The first 13 zero bytes are the empty record that ends the top-level list.
  file += name + properties + std::string(13 + 160, '\0');
  std::ofstream(path, std::ios::binary) << file;
}

// A PNG whose header declares 16000 × 16000 RGBA pixels over one short row of data.
std::vector<std::uint8_t> png_declaring_a_gigabyte() {
  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Writes one PNG chunk: length, type, data and checksum, with the numbers highest byte first.
  // The length counts the data alone, so it is taken before the type is put in front; the checksum
  // covers both type and data.
  auto chunk = [&](const char* type, std::vector<std::uint8_t> data) {
    const auto size = static_cast<std::uint32_t>(data.size());
    for (int shift : {24, 16, 8, 0}) png.push_back(static_cast<std::uint8_t>(size >> shift));
    data.insert(data.begin(), type, type + 4);
    const auto crc = static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
    png.insert(png.end(), data.begin(), data.end());
    for (int shift : {24, 16, 8, 0}) png.push_back(static_cast<std::uint8_t>(crc >> shift));
  };
  // Width and height are both 0x3E80 = 16000, with 8 bits per channel and colour type 6, RGBA.
  // Decoded in full that is 16000 * 16000 * 4 = 1,024,000,000 bytes.
  chunk("IHDR", {0, 0, 0x3E, 0x80, 0, 0, 0x3E, 0x80, 8, 6, 0, 0, 0});
  // A PNG row starts with a filter byte, so this single row has 1 + 64,000 bytes.
  std::vector<std::uint8_t> row(1 + 16000 * 4, 0);
  // compressBound gives the worst case for the buffer. compress then puts the real size in
  // `packed_size`, and the vector is cut to it so that no stray bytes enter the chunk.
  uLongf packed_size = compressBound(static_cast<uLong>(row.size()));
  std::vector<std::uint8_t> packed(packed_size);
  compress(packed.data(), &packed_size, row.data(), static_cast<uLong>(row.size()));
  packed.resize(packed_size);
  chunk("IDAT", packed);
  chunk("IEND", {});
  return png;
}

TEST(InspectHostile, FbxFilesThatAskForGigabytesEndSmall) {
  test_support::TempFolder temp;
  ::setenv("XDG_CACHE_HOME", (temp.path() / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (temp.path() / "config").c_str(), 1);
  const fs::path arrays = temp.path() / "zero_arrays.fbx";
  write_fbx_of_zero_arrays(arrays, 3);
  // A connection to a Model record too short to be an object.
  const fs::path unknown = temp.path() / "unknown_object.fbx";
  std::ofstream(unknown, std::ios::binary) << "; FBX 7.4.0 project file\nObjects: {\n  Model: 5 {\n  }\n}\n"
                                              "Connections: {\n  C: \"OO\",5,0\n}\n";
  // A mesh whose material embeds that PNG.
  const fs::path texture = temp.path() / "embedded_texture.fbx";
  {
    using namespace test_support::fbx_writer;
    SceneWriter w;
    const std::int64_t model = w.add_model("M", 0);
    w.add_mesh(model, cube_mesh());
    const std::int64_t material = w.add_material(model, "Paint", {});
    w.add_texture(material, "DiffuseColor", "huge.png", png_declaring_a_gigabyte());
    const std::vector<std::uint8_t> bytes = w.binary();
    // The file itself stays below 64 KiB, so any large use of memory would have to come from the
    // size the image declares.
    ASSERT_LT(bytes.size(), 64u << 10);
    std::ofstream(texture, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
  }
  struct Case {
    fs::path file;
    std::string text;
  };
  const Case cases[] = {
      {arrays, "zero_arrays.fbx: could not parse FBX file: FBX arrays exceed the memory limit of "},
      {texture, "PNG image of 16000 × 16000 pixels is more than its "},
      {unknown, "FBX connection names unknown object 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    const Finished run = inspect(c.file, temp.path() / "errors.txt", std::chrono::seconds(60));
    // No separate look at the time limit is needed: a run that was killed ended by a signal and
    // fails here.
    ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status);
    EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.errors;
    EXPECT_NE(run.errors.find(c.text), std::string::npos) << run.errors;
    // 512 << 10 KiB is 512 MiB, less than a single unpacked array or the decoded image would take.
    EXPECT_LT(run.peak_kib, 512l << 10) << run.errors;
  }
}

}  // namespace
}  // namespace korvaine
