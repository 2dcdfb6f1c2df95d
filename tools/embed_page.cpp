// Build tool: embeds web/index.html as a Brotli-compressed asset, together with the
// content-security hash of every inline script element of the page.
//   embed_page <index.html> <output.cpp>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string base64(const unsigned char* data, int size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, size);
  out.resize(n);
  return out;
}

std::string script_hash(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return "'sha256-" + base64(digest, static_cast<int>(size)) + "'";
}

// Text of every <script> element without a src attribute: the bytes between the end of the
// opening tag and the start of the closing tag.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> scripts;
  std::size_t pos = 0;
  while ((pos = html.find("<script", pos)) != std::string::npos) {
    std::size_t tag_end = html.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string tag = html.substr(pos, tag_end - pos);
    std::size_t close = html.find("</script", tag_end);
    if (close == std::string::npos) break;
    if (tag.find(" src=") == std::string::npos) {
      scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    }
    pos = close;
  }
  return scripts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_page <index.html> <output.cpp>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "embed_page: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string html = buffer.str();

  std::vector<unsigned char> compressed(BrotliEncoderMaxCompressedSize(html.size()));
  std::size_t compressed_size = compressed.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             html.size(), reinterpret_cast<const uint8_t*>(html.data()),
                             &compressed_size, compressed.data())) {
    std::cerr << "embed_page: compression failed\n";
    return 1;
  }
  compressed.resize(compressed_size);

  std::ofstream out(argv[2], std::ios::binary);
  out << "// Generated from web/index.html by embed_page. Do not edit.\n"
         "#include \"shell/page_asset.h\"\n\n"
         "namespace quorin_agent::shell {\nnamespace {\n"
         "constexpr unsigned char kIndexBrotli[] = {";
  for (std::size_t i = 0; i < compressed.size(); ++i) {
    out << (i % 16 == 0 ? "\n  " : " ") << static_cast<int>(compressed[i]) << ',';
  }
  out << "\n};\n"
         "constexpr std::string_view kIndexScriptHashes[] = {";
  for (const auto& script : inline_scripts(html)) out << "\n  \"" << script_hash(script) << "\",";
  out << "\n};\n}  // namespace\n\n"
         "const PageAsset kIndexPage{\n"
         "  \"/index.html\",\n"
         "  std::span<const unsigned char>(kIndexBrotli),\n"
         "  std::span<const std::string_view>(kIndexScriptHashes),\n"
         "};\n\n"
         "}  // namespace quorin_agent::shell\n";
  return out ? 0 : 1;
}
