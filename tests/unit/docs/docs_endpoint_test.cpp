// Which endpoint the documentation client talks to.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "docs/docs_endpoint.h"

namespace {

// Pins down the endpoint of the documentation client: the shape of the two fixed addresses, and
// how ChooseDocsEndpoint picks between them and a value supplied from outside. A usable variable
// comes first, then the sandbox address if the sandbox text is non-empty, then the built-in one. A
// variable that is empty or longer than 511 UTF-16 units is treated as if it were not set.
TEST(DocsEndpoint, BuiltInEndpointsHaveTheirFixedSchemePortAndPath) {
  const std::string& docs = BuiltInDocsEndpoint();
  EXPECT_EQ(docs.rfind("https://", 0), 0u) << docs;
  EXPECT_EQ(docs.substr(docs.size() - 5), "/mcp/") << docs;
  // The search starts at index 6, just past the colon of "https:", so a hit could only be a port.
  EXPECT_EQ(docs.find(':', 6), std::string::npos) << "the default port: " << docs;
  const std::string& sandbox = SandboxDocsEndpoint();
  EXPECT_EQ(sandbox.rfind("http://", 0), 0u) << sandbox;
  EXPECT_NE(sandbox.find(":8000/mcp/"), std::string::npos) << sandbox;
  EXPECT_EQ(sandbox.substr(sandbox.size() - 10), ":8000/mcp/") << sandbox;
}

TEST(DocsEndpoint, TheVariableWinsThenTheSandboxSettingThenTheBuiltInEndpoint) {
  const std::string longUrl = "http://127.0.0.1/" + std::string(511 - 17, 'a');  // 511 units: fits
  const std::string tooLong = longUrl + "a";                                     // 512 units: does not
  struct Case {
    const char* why;
    std::optional<std::string> variable;
    std::string sandbox;
    std::string endpoint;
  } cases[] = {
      {"variable set, sandbox asked for", std::string("http://127.0.0.1:9/x"), "1", "http://127.0.0.1:9/x"},
      {"variable taken as given, no trimming", std::string(" not a url "), "", " not a url "},
      {"variable set but empty counts as unset", std::string(), "", BuiltInDocsEndpoint()},
      {"empty variable, sandbox asked for", std::string(), "yes", SandboxDocsEndpoint()},
      {"no variable, any non-empty sandbox text", std::nullopt, "0", SandboxDocsEndpoint()},
      {"no variable, no sandbox", std::nullopt, "", BuiltInDocsEndpoint()},
      {"511 units fit", longUrl, "", longUrl},
      {"512 units count as unset", tooLong, "", BuiltInDocsEndpoint()},
      {"512 units count as unset, sandbox asked for", tooLong, "x", SandboxDocsEndpoint()},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseDocsEndpoint(c.variable, c.sandbox), c.endpoint) << c.why;
}

TEST(DocsEndpoint, CountsUtf16UnitsOfTheVariable) {
  // 170 three-byte characters are 510 bytes but 170 units: well within the buffer.
  std::string url = "http://h/";
  for (int i = 0; i < 170; ++i) url += "\xe2\x82\xac";
  EXPECT_EQ(ChooseDocsEndpoint(url, ""), url);
  // 260 four-byte characters are 520 units (surrogate pairs): too long.
  std::string pairs = "http://h/";
  // 9 + 520 = 529 units, although only 269 characters: counting code points would let it through.
  for (int i = 0; i < 260; ++i) pairs += "\xf0\x9f\x98\x80";
  EXPECT_EQ(ChooseDocsEndpoint(pairs, ""), BuiltInDocsEndpoint());
}

}  // namespace
