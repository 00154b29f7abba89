// The QR display device: a small e-paper display on a USB serial port (vendor 0483,
// product 5740), named "ST-BP-" plus its USB serial number. The settings live in
// epdConfig.json; every command finds the device, opens its port exclusively at
// 115200 baud (8N1, DTR and RTS on), writes and closes it again. Nothing is read back.
//
// Thread safety: every member of Epd may be called from any thread. The settings are
// replaced whole under a guard; commands are not serialised (a second command at the same
// time fails to open the busy port).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "velmor/gojson.h"
#include "velmor/rfc3339.h"

namespace mirvex {

// The display settings, epdConfig.json.
struct tEpdConfig {
  std::string Device;  // "device"
  int Rotation = 0;    // "rotation", 0..3; 1 when the file is first made
  std::string Text1;   // "text1"
  std::string Text2;   // "text2"
  bool operator==(const tEpdConfig&) const = default;
};

// The settings' JSON form, the file's and the pages' alike: "device", "rotation", "text1",
// "text2" in this order. Reading takes each key's value when present (wrong types are
// errors naming tEpdConfig and the key).
velmor::OrderedJson epdConfigToJson(const tEpdConfig& config);
absl::StatusOr<tEpdConfig> epdConfigFromJson(const velmor::OrderedJson& json);

// A serial port as the port listing gives it.
struct SerialPortInfo {
  std::string name;  // e.g. /dev/ttyACM0
  bool usb = false;
  int vendor = 0;
  int product = 0;
  std::string serial;
};

// One open port; closed when destroyed.
class SerialConnection {
 public:
  virtual ~SerialConnection() = default;
  // Writes all of `data`; the bytes written and the error.
  virtual absl::StatusOr<size_t> write(std::string_view data) = 0;
};

// The serial-port edge: listing and opening. The real one is libserialport; tests give a
// listing of their own (a pseudo-terminal has no USB identifiers).
struct SerialBackend {
  std::function<absl::StatusOr<std::vector<SerialPortInfo>>()> list;
  // Opens `port` exclusively at `baud`, 8 data bits, no parity, 1 stop bit, DTR and RTS on.
  std::function<absl::StatusOr<std::unique_ptr<SerialConnection>>(const std::string& port,
                                                                  int baud)>
      open;
};
SerialBackend libserialportBackend();

// One connection to the device, for one command.
struct tEPD {
  std::string SerialPort;
  int BaudRate = 115200;
  std::unique_ptr<SerialConnection> conn;

  // Opens the port; the serial library's error, and no connection, on failure.
  absl::Status SerialConnect(const SerialBackend& backend);
  absl::Status SerialClose();
  // "setImage," then the bitmap in a second write; the second write's count.
  absl::StatusOr<size_t> SetImage(std::string_view bitmap);
  // "setRotation," and the step in decimal, in one write.
  absl::Status SetRotation(int step);
};

// Picture size for a rotation: 0 and 2 landscape 400 x 300, others portrait 300 x 400.
int epdWidth(int rotation);
int epdHeight(int rotation);

class Epd {
 public:
  // `dataDir` holds epdConfig.json, epdDefault.png and epdFont.ttf; `qrOutput` gives the
  // current cz_qr_output.
  Epd(std::string dataDir, std::function<std::string()> qrOutput,
      SerialBackend backend = libserialportBackend());

  // Loads epdConfig.json, creating it (rotation 1) when missing.
  absl::Status Get();
  // Stores the settings, then turns a connected device ("setRotation"); a failure of that
  // is only logged.
  absl::Status Set(tEpdConfig config);
  tEpdConfig config() const;

  // "setImage" (the default picture), "setRotation" or "setQR" (text, RFC 3339 validity).
  // Does nothing unless the QR output is "display". Errors: "NewEPD: ...",
  // "SerialConnect: ...", "epdDefault.png: ...", "epdSendImage: ...", "SetRotation: ...",
  // "epdComposeQR: ...", the validity's parse error, "invalid action".
  absl::Status epdControl(std::string_view action, std::string_view text, std::string_view validTo);

  // "ST-BP-<serial>" of every attached device, in listing order.
  absl::StatusOr<std::vector<std::string>> epdListDevices();
  // The device of the stored name: "invalid device",
  // "EPD device not found, please check available devices".
  absl::StatusOr<tEPD> NewEPD();

  // The display picture (PNG): the QR picture scaled to 300 x 300 at the top left, and in
  // portrait the two text lines and "Platnost QR: dd.mm.yyyy" below it.
  absl::StatusOr<std::string> epdComposeQR(std::string_view text, const velmor::Time& validTo);
  // Any PNG scaled to the rotation's size, grey, threshold 128 (black up to and including),
  // packed MSB first, rows padded with 0 bits.
  absl::StatusOr<std::string> epdConvertImageTo1Bit(std::string_view png);

 private:
  absl::Status epdSendImage(tEPD& epd, std::string_view png);
  std::string path(const char* name) const;
  absl::Status writeLocked();

  std::string dataDir_;
  std::function<std::string()> qrOutput_;
  SerialBackend backend_;
  mutable std::mutex mu_;
  tEpdConfig config_;
};

}  // namespace mirvex
