// The header variables section: a fixed sequence of values whose layout changes with the
// version. The values the conversions need are kept; the others are read to stay aligned.
#include <cstring>
#include <string>

#include "formats/dwg/checksums.h"
#include "formats/dwg/decode_context.h"

namespace korvaine::dwg {
namespace {

constexpr std::uint8_t header_sentinel[16] = {0xCF, 0x7B, 0x1F, 0x23, 0xFD, 0xDE, 0x38, 0xA9,
                                              0x5F, 0x7C, 0x68, 0xB8, 0x4E, 0x6D, 0x33, 0x5F};

}  // namespace

// Checks the sentinel, size and CRC that frame the header and classes sections, and returns
// the reader of the data with its end at the data's end. `hi_size` says whether a second size
// word follows the first (R2010 and later files with a maintenance version above 3, and R2018).
BitReader open_framed_section(const Section& section, const std::uint8_t (&sentinel)[16], bool hi_size,
                              Diagnostics& diagnostics, std::uint64_t& data_start_bit) {
  const auto bytes = section.data;
  const std::string where = "DWG section " + section.name;
  if (bytes.size() < 16 + 4 + 2) fail(where + " is cut short (" + std::to_string(bytes.size()) + " bytes)");
  if (std::memcmp(bytes.data(), sentinel, 16) != 0) fail(where + " has no start sentinel");
  const std::uint64_t size = std::uint64_t{bytes[16]} | std::uint64_t{bytes[17]} << 8 |
                             std::uint64_t{bytes[18]} << 16 | std::uint64_t{bytes[19]} << 24;
  const std::size_t data_at = hi_size ? 24 : 20;
  if (size > bytes.size() || bytes.size() - size < data_at + 2) {
    fail(where + ": the data size " + std::to_string(size) + " is past the end of the section (" +
         std::to_string(bytes.size()) + " bytes)");
  }
  const std::uint16_t stored = static_cast<std::uint16_t>(bytes[data_at + size] | (bytes[data_at + size + 1] << 8));
  const std::uint16_t computed = crc16(0xC0C1, bytes.subspan(16, data_at - 16 + size));
  if (stored != computed) {
    diagnostics.add("section_crc", where + ": CRC " + std::to_string(stored) + " stored, " +
                                       std::to_string(computed) + " computed");
  }
  BitReader reader(bytes.first(data_at + size));
  reader.seek(data_at * 8);
  data_start_bit = data_at * 8;
  return reader;
}

namespace {

// The header variables in file order, one group a function. B, BS, BL, BD, RC, T, H and CMC
// read one value of that type, P3 a 3BD point and P2 a 2RD point.
struct HeaderVariables {
  Streams s;
  BitReader& d;
  DecodeContext& cx;
  DwgHeader& h;

  HeaderVariables(const BitReader& reader, DecodeContext& context)
      : s{reader, reader, reader, context.r2007_plus(), &context},
        d(s.data),
        cx(context),
        h(context.document.header) {}
  HeaderVariables(const HeaderVariables&) = delete;
  HeaderVariables& operator=(const HeaderVariables&) = delete;

  std::uint8_t B() { return d.read_b(); }
  std::int16_t BS() { return d.read_bs(); }
  std::int32_t BL() { return d.read_bl(); }
  double BD() { return d.read_bd(); }
  std::uint8_t RC() { return d.read_rc(); }
  std::string T() { return s.text(); }
  // Before R2007 the header's handles lie in the data stream itself.
  std::uint64_t H() { return (s.unicode ? s.handles : d).read_h(0).handle; }
  void CMC() { s.cmc(); }
  void P3() { d.read_3bd(); }
  void P2() { d.read_2rd(); }

  // From R2007 the data, which starts at `start_bit`, gives its size in bits; the handles follow
  // it and the strings end it.
  void separate_streams(std::uint64_t start_bit) {
    const std::uint64_t size_bits = d.read_rl();
    const std::uint64_t end_bit = start_bit + size_bits;
    if (end_bit > d.end()) {
      fail("DWG section AcDb:Header: the data size of " + std::to_string(size_bits) + " bits is past the section");
    }
    s.handles = d;
    s.handles.seek(end_bit);
    s.strings = split_string_stream(d, end_bit);
  }

  void read_modes() {
    if (cx.r2013_plus()) d.read_bll();
    BD(), BD(), BD(), BD();
    T(), T(), T(), T();
    BL(), BL();
    if (cx.r13_14()) BS();
    if (!cx.r2004_plus()) H();  // current viewport entity header
    B(), B();                   // DIMASO, DIMSHO
    if (cx.r13_14()) B();       // DIMSAV
    for (int i = 0; i < 7; ++i) B();  // PLINEGEN .. LIMCHECK
    if (cx.r13_14()) B();             // BLIPMODE
    if (cx.r2004_plus()) B();
    B(), B(), B(), B();               // USRTIMER, SKPOLY, ANGDIR, SPLFRAME
    if (cx.r13_14()) B(), B();        // ATTREQ, ATTDIA
    B(), B();                         // MIRRTEXT, WORLDVIEW
    if (cx.r13_14()) B();             // WIREFRAME
    B(), B(), B();                    // TILEMODE, PLIMCHECK, VISRETAIN
    if (cx.r13_14()) B();             // DELOBJ
    B(), B();                         // DISPSILH, PELLIPSE
    BS();                             // PROXYGRAPHICS
    if (cx.r13_14()) BS();            // DRAGMODE
    BS(), BS(), BS(), BS(), BS();     // TREEDEPTH, LUNITS, LUPREC, AUNITS, AUPREC
    if (cx.r13_14()) BS();            // OSMODE
    BS();                             // ATTMODE
    if (cx.r13_14()) BS();            // COORDS
    BS();                             // PDMODE
    if (cx.r13_14()) BS();            // PICKSTYLE
    if (cx.r2004_plus()) BL(), BL(), BL();
  }

  // The drawing's values, dates, current colour, layer and styles.
  void read_drawing_values() {
    for (int i = 0; i < 19; ++i) BS();  // USERI1..5 .. TEXTQLTY
    h.linetype_scale = BD();            // LTSCALE
    for (int i = 0; i < 20; ++i) BD();  // TEXTSIZE .. CELTSCALE
    if (!cx.r2007_plus()) T();          // MENUNAME
    BL(), BL(), BL(), BL();             // TDCREATE, TDUPDATE
    if (cx.r2004_plus()) BL(), BL(), BL();
    BL(), BL(), BL(), BL();             // TDINDWG, TDUSRTIMER
    CMC();                              // CECOLOR
    h.handle_seed = d.read_h(0).handle;  // HANDSEED, always in the data stream
    h.current_layer = H();
    H(), H();                           // TEXTSTYLE, CELTYPE
    if (cx.r2007_plus()) H();           // CMATERIAL
    H(), H();                           // DIMSTYLE, CMLSTYLE
    if (cx.r2000_plus()) BD();          // PSVPSCALE
  }

  // The insertion base, extents, limits, elevation and UCS of each of the two spaces.
  void read_space_extents() {
    for (int space = 0; space < 2; ++space) {
      P3(), P3(), P3(), P2(), P2();  // INSBASE, EXTMIN, EXTMAX, LIMMIN, LIMMAX
      BD();                          // ELEVATION
      P3(), P3(), P3();              // UCSORG, UCSXDIR, UCSYDIR
      H();                           // UCSNAME
      if (cx.r2000_plus()) {
        H(), BS(), H();              // UCSORTHOREF, UCSORTHOVIEW, UCSBASE
        for (int i = 0; i < 6; ++i) P3();
      }
    }
  }

  void read_dimension_variables() {
    if (cx.r2000_plus()) T(), T();  // DIMPOST, DIMAPOST
    if (cx.r13_14()) {
      for (int i = 0; i < 11; ++i) B();  // DIMTOL .. DIMSOXD
      RC(), RC();                        // DIMALTD, DIMZIN
      B(), B();                          // DIMSD1, DIMSD2
      RC(), RC(), RC();                  // DIMTOLJ, DIMJUST, DIMFIT
      B();                               // DIMUPT
      RC(), RC(), RC(), RC();            // DIMTZIN, DIMALTZ, DIMALTTZ, DIMTAD
      for (int i = 0; i < 6; ++i) BS();  // DIMUNIT .. DIMALTTD
      H();                               // DIMTXSTY
    }
    for (int i = 0; i < 9; ++i) BD();  // DIMSCALE .. DIMTM
    if (cx.r2007_plus()) BD(), BD(), BS(), CMC();  // DIMFXL, DIMJOGANG, DIMTFILL, DIMTFILLCLR
    if (cx.r2000_plus()) {
      for (int i = 0; i < 6; ++i) B();  // DIMTOL .. DIMSE2
      BS(), BS(), BS();                 // DIMTAD, DIMZIN, DIMAZIN
    }
    if (cx.r2007_plus()) BS();          // DIMARCSYM
    for (int i = 0; i < 8; ++i) BD();   // DIMTXT .. DIMGAP
    if (cx.r13_14()) T(), T(), T(), T(), T();  // DIMPOST, DIMAPOST, DIMBLK, DIMBLK1, DIMBLK2
    if (cx.r2000_plus()) {
      BD(), B(), BS(), B(), B(), B(), B();  // DIMALTRND, DIMALT, DIMALTD, DIMTOFL, DIMSAH, DIMTIX, DIMSOXD
    }
    CMC(), CMC(), CMC();                // DIMCLRD, DIMCLRE, DIMCLRT
    if (cx.r2000_plus()) {
      for (int i = 0; i < 11; ++i) BS();  // DIMADEC .. DIMJUST
      B(), B();                           // DIMSD1, DIMSD2
      BS(), BS(), BS(), BS();             // DIMTOLJ, DIMTZIN, DIMALTZ, DIMALTTZ
      B();                                // DIMUPT
      BS();                               // DIMATFIT
    }
    if (cx.r2007_plus()) B();             // DIMFXLON
    if (cx.r2010_plus()) B(), BD(), T(), BD(), T();  // DIMTXTDIRECTION, DIMALTMZF, DIMALTMZS, DIMMZF, DIMMZS
    if (cx.r2000_plus()) H(), H(), H(), H(), H();    // DIMTXSTY, DIMLDRBLK, DIMBLK, DIMBLK1, DIMBLK2
    if (cx.r2007_plus()) H(), H(), H();              // DIMLTYPE, DIMLTEX1, DIMLTEX2
    if (cx.r2000_plus()) BS(), BS();                 // DIMLWD, DIMLWE
  }

  // The table controls and dictionaries the object walk starts from.
  void read_controls_and_dictionaries() {
    h.block_control = H();
    h.layer_control = H();
    h.style_control = H();
    h.linetype_control = H();
    h.view_control = H();
    h.ucs_control = H();
    h.vport_control = H();
    h.appid_control = H();
    h.dimstyle_control = H();
    if (!cx.r2004_plus()) H();  // viewport entity header control
    H(), H();                   // ACAD_GROUP, ACAD_MLINESTYLE dictionaries
    h.named_objects_dictionary = H();
    if (cx.r2000_plus()) {
      BS(), BS();               // TSTACKALIGN, TSTACKSIZE
      T();                      // HYPERLINKBASE
      h.stylesheet = T();       // STYLESHEET
      h.layouts_dictionary = H();
      H(), H();                 // PLOTSETTINGS, PLOTSTYLES dictionaries
    }
    if (cx.r2004_plus()) {
      h.materials_dictionary = H();
      H();                      // COLORS dictionary
    }
    if (cx.r2007_plus()) H();   // VISUALSTYLE dictionary
    if (cx.r2013_plus()) H();
  }

  // Line weights, units, plot styles and display settings, then the space and linetype blocks.
  void read_settings_and_spaces() {
    if (cx.r2000_plus()) {
      BL();                     // flags: CELWEIGHT, ENDCAPS, JOINSTYLE, LWDISPLAY, ...
      h.insertion_units = BS();
      const std::int16_t plot_style_type = BS();  // CEPSNTYPE
      if (plot_style_type == 3) H();              // CPSNID
      T(), T();                 // FINGERPRINTGUID, VERSIONGUID
    }
    if (cx.r2004_plus()) {
      for (int i = 0; i < 6; ++i) RC();  // SORTENTS .. HALOGAP
      BS(), BS();                        // OBSCUREDCOLOR, INTERSECTIONCOLOR
      RC(), RC();                        // OBSCUREDLTYPE, INTERSECTIONDISPLAY
      T();                               // PROJECTNAME
    }
    h.paper_space = H();
    h.model_space = H();
    H(), H(), H();              // BYLAYER, BYBLOCK, CONTINUOUS linetypes
  }

  // From R2007: camera, solid history, loft, geographic, light and interference settings.
  void read_view_settings() {
    if (!cx.r2007_plus()) return;
    B();                      // CAMERADISPLAY
    BL(), BL(), BD();
    for (int i = 0; i < 5; ++i) BD();  // STEPSPERSEC .. CAMERAHEIGHT
    RC(), RC();                        // SOLIDHIST, SHOWHIST
    for (int i = 0; i < 6; ++i) BD();  // PSOLWIDTH .. LOFTMAG2
    BS(), RC();                        // LOFTPARAM, LOFTNORMALS
    BD(), BD(), BD();                  // LATITUDE, LONGITUDE, NORTHDIRECTION
    BL();                              // TIMEZONE
    RC(), RC(), RC(), RC();            // LIGHTGLYPHDISPLAY .. DGNFRAME
    B();
    CMC();                             // INTERFERECOLOR
    H(), H(), H();                     // INTERFEREOBJVS, INTERFEREVPVS, DRAGVS
    RC();                              // CSHADOW
    BD();
  }
};

}  // namespace

void decode_header(const Container& container, DecodeContext& cx) {
  if (!container.header.present) fail("the file has no header variables section");
  std::uint64_t start = 0;
  const bool hi = cx.r2010_plus() && (container.maintenance_version > 3 || cx.r2018_plus());
  HeaderVariables v(open_framed_section(container.header, header_sentinel, hi, cx.diagnostics, start), cx);
  if (cx.r2007_plus()) v.separate_streams(start);
  v.read_modes();
  v.read_drawing_values();
  v.read_space_extents();
  v.read_dimension_variables();
  v.read_controls_and_dictionaries();
  v.read_settings_and_spaces();
  v.read_view_settings();
  if (cx.version != DwgVersion::AC1012 && !cx.r2007_plus()) v.BS(), v.BS(), v.BS(), v.BS();
  cx.header_bits_left = v.d.bits_left();
}

}  // namespace korvaine::dwg
