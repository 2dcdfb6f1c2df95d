/*
 * Checks a viewer's offer and picks the H.264 format to send. parse_offer_sdp screens the text
 * line by line before handing it to GStreamer's SDP parser. It requires a letter and '=' on every
 * line, "v=0" first, a six-word origin and a session name. choose_video_send_format then walks the
 * parsed sections for the first video payload type whose rtpmap and fmtp can be sent, noting the
 * transport-wide congestion control extension id. The helpers return string_views into the input
 * or the attributes, so none may outlive the text or message it was cut from.
 */
#include "peer/sdp_offer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <vector>

#include "core/error.h"

namespace quorin_agent::peer {

namespace {

// Keeps empty parts: "a;;b" gives a, an empty part, and b, and a trailing separator yields a final
// empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Drops the empty parts, so repeated spaces count as one separator.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  for (auto part : split(text, ' ')) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// The whole text must be a number with an optional leading minus. "12a", "" and values beyond int
// fail.
std::optional<int> to_int(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string bad_line(std::size_t number, std::string_view line) {
  return "invalid line " + std::to_string(number) + ": " + quote_debug(line);
}

// The value of `key` in an fmtp parameter list "k1=v1;k2=v2".
std::optional<std::string_view> fmtp_param(std::string_view params, std::string_view key) {
  // Keys match regardless of case and values come back as written. The first matching item wins,
  // and an item without '=' is skipped.
  for (auto item : split(params, ';')) {
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && iequals(item.substr(0, eq), key)) {
      return item.substr(eq + 1);
    }
  }
  return std::nullopt;
}

// The attribute value "<pt> <rest>" of `key` for one payload type.
std::optional<std::string_view> attribute_for_pt(const GstSDPMedia& media, const char* key,
                                                 std::string_view pt) {
  for (guint i = 0; i < gst_sdp_media_attributes_len(&media); ++i) {
    const GstSDPAttribute* attr = gst_sdp_media_get_attribute(&media, i);
    if (g_strcmp0(attr->key, key) != 0 || attr->value == nullptr) continue;
    const std::string_view value(attr->value);
    const auto space = value.find(' ');
    if (value.substr(0, space) == pt) {
      // A value with nothing after the payload type, such as "96", gives an empty rest rather than
      // nullopt.
      return space == std::string_view::npos ? std::string_view() : value.substr(space + 1);
    }
  }
  return std::nullopt;
}

bool has_attribute(const GstSDPMedia& media, const char* key) {
  for (guint i = 0; i < gst_sdp_media_attributes_len(&media); ++i) {
    if (g_strcmp0(gst_sdp_media_get_attribute(&media, i)->key, key) == 0) return true;
  }
  return false;
}

bool sendable_h264(const GstSDPMedia& media, std::string_view pt) {
  const auto rtpmap = attribute_for_pt(media, "rtpmap", pt);
  // The encoding name is compared regardless of case, so "h264/90000" passes. Another clock rate
  // or an added encoding-parameters suffix fails.
  if (!rtpmap || !iequals(*rtpmap, "H264/90000")) return false;
  const std::string_view params = attribute_for_pt(media, "fmtp", pt).value_or("");
  // RFC 6184 defaults: packetization mode 0, profile-level-id 42000a.
  if (fmtp_param(params, "packetization-mode").value_or("0") != "1") return false;
  const std::string_view profile = fmtp_param(params, "profile-level-id").value_or("42000a");
  // Only the first four hex digits, the profile and its constraint flags, are compared. The level
  // byte is ignored, so 42e01f and 42e034 both pass.
  if (profile.size() != 6) return false;
  static constexpr std::array<std::string_view, 3> kProfiles = {"4200", "42e0", "6400"};
  return std::ranges::any_of(kProfiles, [&](auto p) { return iequals(profile.substr(0, 4), p); });
}

std::optional<int> twcc_extension_id(const GstSDPMedia& media) {
  for (guint i = 0; i < gst_sdp_media_attributes_len(&media); ++i) {
    const GstSDPAttribute* attr = gst_sdp_media_get_attribute(&media, i);
    if (g_strcmp0(attr->key, "extmap") != 0 || attr->value == nullptr) continue;
    const auto fields = words(attr->value);
    if (fields.size() < 2 || fields[1] != kTwccExtensionUri) continue;
    // "<id>[/<direction>] <uri>"
    if (auto id = to_int(fields[0].substr(0, fields[0].find('/'))); id && *id >= 1 && *id <= 14) {
      return id;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<gst::SdpMessagePtr, std::string> parse_offer_sdp(std::string_view text) {
  auto lines = split(text, '\n');
  // A final newline leaves one empty last part, which is dropped here. Any other empty line fails
  // the check below.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return std::unexpected(std::string("empty session description"));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto& line = lines[i];
    // Both "\r\n" and "\n" endings are accepted. Only the views are trimmed; the text itself is
    // unchanged.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < 2 || line[0] < 'a' || line[0] > 'z' || line[1] != '=') {
      return std::unexpected(bad_line(i + 1, line));
    }
  }
  if (lines[0] != "v=0") return std::unexpected(bad_line(1, lines[0]));
  // The origin needs exactly six words: username, session id, version, network type, address type
  // and address.
  if (lines.size() < 3 || !lines[1].starts_with("o=") || words(lines[1].substr(2)).size() != 6) {
    return std::unexpected(std::string("missing or invalid origin line"));
  }
  if (!lines[2].starts_with("s=")) return std::unexpected(std::string("missing session name"));

  GstSDPMessage* message = nullptr;
  // The GStreamer parser takes a NUL-terminated string, which a string_view does not guarantee.
  const std::string copy(text);
  if (gst_sdp_message_new_from_text(copy.c_str(), &message) != GST_SDP_OK || message == nullptr) {
    if (message != nullptr) gst_sdp_message_free(message);
    return std::unexpected(std::string("not a session description"));
  }
  return gst::SdpMessagePtr(message);
}

std::optional<VideoSendFormat> choose_video_send_format(const GstSDPMessage& offer) {
  for (guint m = 0; m < gst_sdp_message_medias_len(&offer); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(&offer, m);
    if (g_strcmp0(gst_sdp_media_get_media(media), "video") != 0) continue;
    // Port 0 rejects a section, unless it only waits to share the bundle's transport.
    if (gst_sdp_media_get_port(media) == 0 && !has_attribute(*media, "bundle-only")) {
      continue;
    }
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
      const std::string_view pt = gst_sdp_media_get_format(media, f);
      const auto number = to_int(pt);
      // Non-numeric types and those outside 0 to 127 are skipped. Formats are tried in the
      // m-line's order, so with "96 97", where 96 is VP8 and 97 is H.264 mode 1, 97 is chosen. A
      // video section with no sendable type passes the search on to the next one.
      if (!number || *number < 0 || *number > 127 || !sendable_h264(*media, pt)) continue;
      // The section index lets the caller find the same section in the answer and read back its
      // payload type.
      return VideoSendFormat{m, *number, twcc_extension_id(*media)};
    }
  }
  return std::nullopt;
}

}  // namespace quorin_agent::peer
