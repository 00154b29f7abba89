/*
 * Drives a display on a USB serial port and keeps its settings in epdConfig.json. Epd owns the
 * settings, guarded by mu_; Get loads them, and Set saves them and then sends the rotation.
 * epdControl is where work on the device starts: it finds the port by the saved serial number,
 * opens it, sends one command and lets the port close. A QR code is composed as a PNG, then scaled
 * and packed to one bit per pixel, the same path the default picture takes. SerialConnect has to
 * succeed before SetImage or SetRotation.
 */
#include "core/epd/epd.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/qr/qr.h"
#include "velmor/datadir.h"
#include "velmor/files.h"

namespace mirvex {
namespace {

constexpr int kVendor = 0x0483;
constexpr int kProduct = 0x5740;
// Equals the width of a portrait picture, so the QR code fills rows 0 to 299 and leaves 100 rows
// for the labels.
constexpr int kQRSide = 300;
constexpr int kFontPixels = 24;

absl::Status prefixed(std::string_view prefix, const absl::Status& inner) {
  return absl::Status(inner.code(),
                      absl::StrCat(std::string(prefix), ": ", std::string(inner.message())));
}

bool isDevice(const SerialPortInfo& p) {
  return p.usb && p.vendor == kVendor && p.product == kProduct;
}

// Next code point of UTF-8 text; invalid bytes give U+FFFD.
char32_t nextCodePoint(std::string_view s, size_t* i) {
  const unsigned char c = s[(*i)++];
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  if (c >= 0x80 && extra == 0) return 0xFFFD;
  // The mask drops the length bits of the lead byte. For the bytes C5 99: 0xC5 & 0x1F = 5, then (5
  // << 6) | 0x19 = 0x159, the letter "ř".
  char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
  for (; extra > 0; --extra) {
    // The byte that broke the sequence is not consumed, so the next call starts with it and a
    // following ASCII letter is kept.
    if (*i >= s.size() || (static_cast<unsigned char>(s[*i]) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (static_cast<unsigned char>(s[(*i)++]) & 0x3F);
  }
  return cp;
}

// A FreeType face at a pixel size, with its library and font bytes.
class Face {
 public:
  ~Face() {
    // The face goes before its library, and both before bytes_, which is destroyed after this
    // body.
    if (face_ != nullptr) FT_Done_Face(face_);
    if (lib_ != nullptr) FT_Done_FreeType(lib_);
  }
  // epdLoadFont: epdFont.ttf at `pixels` (72 dpi), full hinting when drawn.
  absl::Status load(const std::string& file, int pixels) {
    absl::StatusOr<std::string> bytes = velmor::ReadSharedFile(file);
    if (!bytes.ok()) return bytes.status();
    // FreeType does not copy the memory given to FT_New_Memory_Face, so the font bytes live in a
    // member for as long as face_.
    bytes_ = std::move(*bytes);
    if (FT_Init_FreeType(&lib_) != 0) return absl::InternalError("freetype: init failed");
    if (FT_New_Memory_Face(lib_, reinterpret_cast<const FT_Byte*>(bytes_.data()),
                           FT_Long(bytes_.size()), 0, &face_) != 0) {
      face_ = nullptr;
      return absl::InvalidArgumentError("freetype: not a font: " + file);
    }
    // Sizes are in 1/64 point, and at 72 dpi a point is a pixel: 24 pixels become 1536.
    if (FT_Set_Char_Size(face_, 0, pixels * 64, 72, 72) != 0) {
      return absl::InvalidArgumentError("freetype: size not available");
    }
    return absl::OkStatus();
  }
  // epdAddLabel: black text from the baseline point (x, y), clipped to the picture.
  void draw(GreyImage* img, int x, int y, std::string_view text) const {
    // The pen counts 1/64 pixels, so fractions of an advance add up over the text instead of being
    // lost glyph by glyph.
    int pen = x * 64;
    for (size_t i = 0; i < text.size();) {
      const char32_t cp = nextCodePoint(text, &i);
      if (FT_Load_Char(face_, cp, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) != 0) continue;
      const FT_GlyphSlot g = face_->glyph;
      const int left = (pen >> 6) + g->bitmap_left;
      const int top = y - g->bitmap_top;
      for (unsigned row = 0; row < g->bitmap.rows; ++row) {
        for (unsigned col = 0; col < g->bitmap.width; ++col) {
          const int px = left + int(col), py = top + int(row);
          if (px < 0 || py < 0 || px >= img->width || py >= img->height) continue;
          const int a = g->bitmap.buffer[row * g->bitmap.pitch + col];
          uint8_t& d = img->at(px, py);
          // Mixes towards black by the coverage `a`, with 127 added for rounding: on white, a =
          // 255 gives 0 and a = 128 gives 32512 / 255 = 127.
          d = uint8_t((d * (255 - a) + 127) / 255);
        }
      }
      pen += int(g->advance.x);
    }
  }

 private:
  FT_Library lib_ = nullptr;
  FT_Face face_ = nullptr;
  std::string bytes_;
};

}  // namespace

velmor::OrderedJson epdConfigToJson(const tEpdConfig& config) {
  velmor::OrderedJson j = velmor::OrderedJson::object();
  j["device"] = config.Device;
  j["rotation"] = config.Rotation;
  j["text1"] = config.Text1;
  j["text2"] = config.Text2;
  return j;
}

absl::StatusOr<tEpdConfig> epdConfigFromJson(const velmor::OrderedJson& json) {
  tEpdConfig config;
  int64_t rotation = 0;
  // All four reads run while the list is built; the loop then returns the first failure. They fill
  // a local record, so on an error Get leaves config_ as it was.
  for (absl::Status s : {velmor::JsonGetString(json, "tEpdConfig", "device", &config.Device),
                         velmor::JsonGetInt(json, "tEpdConfig", "rotation", &rotation),
                         velmor::JsonGetString(json, "tEpdConfig", "text1", &config.Text1),
                         velmor::JsonGetString(json, "tEpdConfig", "text2", &config.Text2)}) {
    if (!s.ok()) return s;
  }
  config.Rotation = int(rotation);
  return config;
}

// A rotation other than 0 or 2 counts as portrait, 300 by 400.
int epdWidth(int rotation) { return rotation == 0 || rotation == 2 ? 400 : 300; }
int epdHeight(int rotation) { return rotation == 0 || rotation == 2 ? 300 : 400; }

absl::Status tEPD::SerialConnect(const SerialBackend& backend) {
  absl::StatusOr<std::unique_ptr<SerialConnection>> c = backend.open(SerialPort, BaudRate);
  if (!c.ok()) return c.status();
  conn = std::move(*c);
  return absl::OkStatus();
}

absl::Status tEPD::SerialClose() {
  conn.reset();
  return absl::OkStatus();
}

// The result counts the bitmap bytes alone, without the "setImage," in front.
absl::StatusOr<size_t> tEPD::SetImage(std::string_view bitmap) {
  if (conn == nullptr) return absl::FailedPreconditionError("port not open");
  absl::StatusOr<size_t> head = conn->write("setImage,");
  absl::StatusOr<size_t> body = conn->write(bitmap);
  if (!head.ok()) return head.status();
  return body;
}

absl::Status tEPD::SetRotation(int step) {
  if (conn == nullptr) return absl::FailedPreconditionError("port not open");
  return conn->write(absl::StrCat("setRotation,", step)).status();
}

Epd::Epd(std::string dataDir, std::function<std::string()> qrOutput, SerialBackend backend)
    : dataDir_(std::move(dataDir)), qrOutput_(std::move(qrOutput)), backend_(std::move(backend)) {}

std::string Epd::path(const char* name) const { return velmor::JoinPath({dataDir_, name}); }

tEpdConfig Epd::config() const {
  std::lock_guard lock(mu_);
  return config_;
}

// The display's files sit in the data folder that every user of the machine shares: read
// and replaced only as regular files, never through a link; a replaced file keeps its owner
// and mode.
absl::Status Epd::writeLocked() {
  // The caller holds mu_, as Get and Set do; config_ is read here without locking.
  return velmor::ReplaceSharedFile(path("epdConfig.json"),
                                   velmor::JsonIndent(epdConfigToJson(config_)), 0644);
}

absl::Status Epd::Get() {
  std::lock_guard lock(mu_);
  if (!velmor::FileExists(path("epdConfig.json"))) {
    // First use: a portrait default is written out, then read back through the same path as an
    // existing file.
    config_.Rotation = 1;
    if (absl::Status s = writeLocked(); !s.ok()) return s;
  }
  absl::StatusOr<std::string> text = velmor::ReadSharedFile(path("epdConfig.json"));
  if (!text.ok()) return text.status();
  absl::StatusOr<velmor::OrderedJson> json = velmor::JsonReadAll(*text);
  if (!json.ok()) return json.status();
  absl::StatusOr<tEpdConfig> next = epdConfigFromJson(*json);
  if (!next.ok()) return next.status();
  config_ = std::move(*next);
  return absl::OkStatus();
}

absl::Status Epd::Set(tEpdConfig config) {
  {
    std::lock_guard lock(mu_);
    config_ = std::move(config);
    if (absl::Status s = writeLocked(); !s.ok()) return s;
  }
  // Runs after the lock is released because epdControl calls config(), which takes mu_ again. The
  // settings are already saved, so a display that is unplugged is logged and does not fail the
  // call.
  if (absl::Status s = epdControl("setRotation", "", ""); !s.ok()) {
    LogError("epdControl: %s", s.message());
  }
  return absl::OkStatus();
}

absl::StatusOr<std::vector<std::string>> Epd::epdListDevices() {
  absl::StatusOr<std::vector<SerialPortInfo>> ports = backend_.list();
  if (!ports.ok()) return ports.status();
  std::vector<std::string> out;
  for (const SerialPortInfo& p : *ports) {
    if (isDevice(p)) out.push_back("ST-BP-" + p.serial);
  }
  return out;
}

absl::StatusOr<tEPD> Epd::NewEPD() {
  // Reverses the names made by epdListDevices: "ST-BP-123" gives three parts, the last being the
  // serial number. An empty Device gives one part and is refused.
  const std::vector<std::string> parts = absl::StrSplit(config().Device, '-');
  if (parts.size() != 3 || parts[0] != "ST" || parts[1] != "BP") {
    return absl::InvalidArgumentError("invalid device");
  }
  absl::StatusOr<std::vector<SerialPortInfo>> ports = backend_.list();
  if (!ports.ok()) return ports.status();
  // The port name is looked up on each call, since the settings hold the serial number and not the
  // port.
  for (const SerialPortInfo& p : *ports) {
    if (isDevice(p) && p.serial == parts[2]) {
      tEPD epd;
      epd.SerialPort = p.name;
      return epd;
    }
  }
  return WithErrorKind(absl::NotFoundError("EPD device not found, please check available devices"),
                       ErrorKind::kDisplayMissing);
}

absl::Status Epd::epdControl(std::string_view action, std::string_view text,
                             std::string_view validTo) {
  // With another output chosen this is a success without any device access, so callers need not
  // ask first.
  if (qrOutput_() != "display") return absl::OkStatus();
  absl::StatusOr<tEPD> epd = NewEPD();
  if (!epd.ok()) return prefixed("NewEPD", epd.status());
  if (absl::Status s = epd->SerialConnect(backend_); !s.ok()) return prefixed("SerialConnect", s);
  // The port closes when `epd` goes out of scope, on every path.
  if (action == "setImage") {
    absl::StatusOr<std::string> png = velmor::ReadSharedFile(path("epdDefault.png"));
    if (!png.ok()) return prefixed("epdDefault.png", png.status());
    if (absl::Status s = epdSendImage(*epd, *png); !s.ok()) return prefixed("epdSendImage", s);
    return absl::OkStatus();
  }
  if (action == "setRotation") {
    if (absl::Status s = epd->SetRotation(config().Rotation); !s.ok()) {
      return prefixed("SetRotation", s);
    }
    return absl::OkStatus();
  }
  if (action == "setQR") {
    absl::StatusOr<velmor::Time> valid = velmor::Time::Parse(validTo);
    if (!valid.ok()) return valid.status();
    absl::StatusOr<std::string> png = epdComposeQR(text, *valid);
    if (!png.ok()) return prefixed("epdComposeQR", png.status());
    if (absl::Status s = epdSendImage(*epd, *png); !s.ok()) return prefixed("epdSendImage", s);
    return absl::OkStatus();
  }
  return absl::InvalidArgumentError("invalid action");
}

absl::Status Epd::epdSendImage(tEPD& epd, std::string_view png) {
  absl::StatusOr<std::string> bitmap = epdConvertImageTo1Bit(png);
  if (!bitmap.ok()) return bitmap.status();
  return epd.SetImage(*bitmap).status();
}

absl::StatusOr<std::string> Epd::epdComposeQR(std::string_view text, const velmor::Time& validTo) {
  absl::StatusOr<qrcodegen::QrCode> code = qrEncode(text);
  if (!code.ok()) return code.status();
  const GreyImage qr = scaleBilinear(qrGreyImage(*code), kQRSide, kQRSide);
  const tEpdConfig cfg = config();
  GreyImage pic(epdWidth(cfg.Rotation), epdHeight(cfg.Rotation), 255);
  // The bounds stop at the smaller of QR code and picture, so the row copy stays inside both.
  for (int y = 0; y < kQRSide && y < pic.height; ++y) {
    std::copy_n(&qr.pixels[size_t(y) * kQRSide], std::min(kQRSide, pic.width), &pic.at(0, y));
  }
  Face face;
  if (absl::Status s = face.load(path("epdFont.ttf"), kFontPixels); !s.ok()) return s;
  // The baselines lie below the QR code's last row, 299, and within the 400 rows of a portrait
  // picture.
  face.draw(&pic, 2, 330, cfg.Text1);
  face.draw(&pic, 2, 363, cfg.Text2);
  face.draw(&pic, 15, 395, absl::StrCat("Platnost QR: ", validTo.FormatDate()));
  return pngEncode(pic);
}

absl::StatusOr<std::string> Epd::epdConvertImageTo1Bit(std::string_view png) {
  absl::StatusOr<RgbaImage> decoded = pngDecode(png);
  if (!decoded.ok()) return decoded.status();
  const int rotation = config().Rotation;
  // The picture is scaled to the panel size whatever its own size, as the bitmap sent to the
  // device carries no dimensions.
  const int w = epdWidth(rotation), h = epdHeight(rotation);
  const GreyImage grey = toGrey(scaleBilinear(*decoded, w, h));
  // Rows are padded to whole bytes: 300 pixels take (300 + 7) / 8 = 38 bytes, 400 take 50.
  const int stride = (w + 7) / 8;
  std::string out(size_t(stride) * h, '\0');
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // A set bit is a dark pixel, with the leftmost in the highest bit: x = 10 sets 0x80 >> 2 =
      // 0x20 in byte 1 of its row.
      if (grey.at(x, y) <= 128) out[size_t(y) * stride + x / 8] |= char(0x80 >> (x % 8));
    }
  }
  return out;
}

}  // namespace mirvex
