/*
 * Tests the Hugging Face client against a loopback hub. It covers how search and listing requests
 * are formed and their JSON is read, how errors, tokens, redirects, oversized and stalled answers
 * are handled, and how repository input and download addresses are built. The fixture points the
 * site address at the hub through TOVIMERE_HF_URL and hides any token of the machine, so only
 * tokens a test writes are seen. Each test then serves canned replies and inspects the requests
 * the hub recorded.
 */
#include "remote/uHfHub.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fakes/lib/FakeHub.h"
#include "platform/uErrors.h"
#include "remote/uHttpClient.h"
#include "support/TestSupport.h"

namespace {

// Points the Hugging Face address at a loopback hub for one test.
class THfSiteScope {
 public:
  // The overwrite flag of 1 replaces any address already set. The destructor unsets the variable
  // instead of restoring an earlier value, so after any scope ends the default site is in force.
  explicit THfSiteScope(const std::string& site) { setenv("TOVIMERE_HF_URL", site.c_str(), 1); }
  ~THfSiteScope() { unsetenv("TOVIMERE_HF_URL"); }
};

class HfClient : public ::testing::Test {
 protected:
  TFakeHub FHub;
  // Declared after FHub, and members are built in declaration order, so the hub already exists
  // when its base URL is read here.
  THfSiteScope FSite{FHub.BaseUrl()};
  // No token of the machine's: a test that wants one puts it in place.
  TTempDir FHfHome;
  // HF_TOKEN is unset and HF_HOME points inside the temporary directory, so the token file is
  // looked up at FHfHome/hf/token, which tests write or remove themselves.
  TEnvScope FTokenPlaces{{{"HF_TOKEN", std::nullopt}, {"HF_HOME", FHfHome / "hf"}}};
};

// ---- Search ----

TEST_F(HfClient, SearchEncodesTheQueryAsAQueryValue) {
  struct TCase {
    std::string Query;
    std::string Sent;
  };
  // A space becomes '+'. '/', '+', '&', '=', '#', '?', '%' and '~' are percent-encoded, while
  // '!$'()*-.@_' and letters and digits pass unchanged. Each control byte, and each byte of a
  // multi-byte UTF-8 sequence, becomes its own upper-case %XX.
  const TCase cases[] = {
      {"llama 3", "llama+3"},
      {"a/b", "a%2Fb"},
      {"a+b", "a%2Bb"},
      {"~", "%7E"},
      {"\xC3\xA9", "%C3%A9"},  // é
      {"qwen2.5-coder", "qwen2.5-coder"},
      {" qwen", "+qwen"},
      {"x&y=z#w?v%", "x%26y%3Dz%23w%3Fv%25"},
      {"!$'()*-.@_", "!$'()*-.@_"},
      {"tab\there\x7F", "tab%09here%7F"},
      {"\xF0\x9F\xA6\x99", "%F0%9F%A6%99"},  // a character beyond the BMP
  };
  FHub.ServeJson("/api/models", "[]");
  for (const auto& c : cases) {
    // Requests are cleared per row so exactly one recorded request belongs to this query.
    FHub.ClearRequests();
    SearchModels(c.Query, 20);
    const auto requests = FHub.RequestsFor("/api/models");
    ASSERT_EQ(requests.size(), 1u) << c.Query;
    // The whole target is compared: the encoded query, then fixed filter, sort and direction
    // parameters, and the limit given as the second argument.
    EXPECT_EQ(requests[0].Target,
              "/api/models?search=" + c.Sent + "&filter=gguf&sort=downloads&direction=-1&limit=20")
        << c.Query;
    // The public encoder must agree byte for byte with what the request carried.
    EXPECT_EQ(EncodeQueryValue(c.Query), c.Sent);
  }
}

TEST_F(HfClient, SearchWithEmptyQueryAndItsHeaders) {
  FHub.ServeJson("/api/models", "[]");
  // An empty query still sends "search=" with no value, and an empty array gives no results.
  EXPECT_TRUE(SearchModels("", 20).empty());
  const auto requests = FHub.RequestsFor("/api/models");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Target,
            "/api/models?search=&filter=gguf&sort=downloads&direction=-1&limit=20");
  // The client identifies itself with a fixed User-Agent on every request.
  EXPECT_EQ(requests[0].Header("User-Agent"), "Tovimere");
  // No Accept of its own: at most the client's catch-all.
  const auto accept = requests[0].Header("Accept");
  EXPECT_TRUE(!accept || *accept == "*/*") << *accept;
}

TEST_F(HfClient, SearchReadsResultsInOrder) {
  // The rows show the reading rules. An empty or absent id drops the entry. Missing, null or
  // string counts read as 0, and the parameter size is taken from the repository name only.
  FHub.ServeJson("/api/models", R"([
      {"id":"acme/Example-7B-Instruct-GGUF","downloads":15678,"likes":12},
      {"id":"","downloads":5},
      {"likes":3},
      {"id":"team7b/tiny-GGUF"},
      {"id":"acme/model-1.5b","downloads":null,"likes":"7"}])");
  const auto results = SearchModels("x", 5);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].RepoId, "acme/Example-7B-Instruct-GGUF");
  EXPECT_EQ(results[0].Downloads, 15678);
  EXPECT_EQ(results[0].Likes, 12);
  EXPECT_EQ(results[0].ParamSize, "7B");
  EXPECT_EQ(results[1].RepoId, "team7b/tiny-GGUF");
  EXPECT_EQ(results[1].Downloads, 0);
  EXPECT_EQ(results[1].Likes, 0);
  EXPECT_EQ(results[1].ParamSize, "N/D");  // the owner's "7b" is not the model's size
  // "1.5b" in the name comes back as "1.5B", so the unit letter is upper-cased.
  EXPECT_EQ(results[2].ParamSize, "1.5B");
  EXPECT_EQ(results[2].Downloads, 0);
}

// One byte that is not UTF-8 costs one character, not the whole answer.
TEST_F(HfClient, InvalidUtf8ByteIsReplacedNotFatal) {
  // The lone high byte in the id, and later in the file path, must turn into the replacement
  // sequence, with the rest of that text and the following entry intact.
  FHub.ServeJson("/api/models", "[{\"id\":\"acme/caff\xE8-7B-GGUF\"},{\"id\":\"acme/b\"}]");
  const auto results = SearchModels("x", 5);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].RepoId, "acme/caff\xEF\xBF\xBD-7B-GGUF");
  EXPECT_EQ(results[1].RepoId, "acme/b");
  FHub.ServeJson("/api/models/acme/repo/tree/main",
                 "[{\"type\":\"file\",\"path\":\"m\x80.gguf\",\"size\":5}]");
  const auto files = ListGgufFiles({"acme", "repo"});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].FileName, "m\xEF\xBF\xBD.gguf");
}

TEST_F(HfClient, BodiesThatAreNotArraysGiveNothing) {
  // An empty array, an object, invalid JSON, an empty body and a bare number all give an empty
  // list from both calls, not an error.
  for (const std::string body : {"[]", R"({"error":"x"})", "not json", "", "42"}) {
    FHub.ServeJson("/api/models", body);
    EXPECT_TRUE(SearchModels("x", 1).empty()) << body;
    FHub.ServeJson("/api/models/acme/repo/tree/main", body);
    EXPECT_TRUE(ListGgufFiles({"acme", "repo"}).empty()) << body;
  }
}

// In plain Italian (every case of the wording: uApiError_test.cpp).
TEST_F(HfClient, AnyStatusButOkIsAnError) {
  // 404 is a refusal. 204 is a success code but still an error, since only 200 is accepted. 503 on
  // the listing is reported as the service not answering.
  FHub.ServeStatus("/api/models", 404, "[]");
  EXPECT_EQ(ErrorOf([] { SearchModels("x", 1); }),
            "Hugging Face ha rifiutato la richiesta (codice 404).");
  FHub.ServeStatus("/api/models", 204);
  EXPECT_EQ(ErrorOf([] { SearchModels("x", 1); }),
            "Hugging Face ha dato una risposta inattesa (codice 204).");
  FHub.ServeStatus("/api/models/acme/repo/tree/main", 503);
  EXPECT_EQ(ErrorOf([] {
              ListGgufFiles({"acme", "repo"});
            }),
            "Hugging Face non risponde (errore 503): riprova più tardi.");
}

// ---- The token ----

constexpr const char* kToken = "hf_secret_for_tests";
constexpr const char* kGatedTree = "/api/models/acme/Gated-GGUF/tree/main";

// A gated or private repository is searched and listed only with the token, so it goes
// with both, from either place it is kept.
TEST_F(HfClient, SearchesAndListingsCarryTheToken) {
  // Both endpoints demand the bearer token and refuse without it, so a search and listing that
  // succeed prove the header was sent.
  FHub.ServeJson("/api/models", HfModelsJson({{"acme/Gated-GGUF", 5, 1}}));
  FHub.ServeJson(kGatedTree, HfTreeJson({{"file", "gated-Q4_0.gguf", 7}}));
  FHub.DemandBearerToken("/api/models", kToken);
  FHub.DemandBearerToken(kGatedTree, kToken);
  struct TCase {
    const char* Where;
    std::optional<std::string> Variable;
    std::string File;  // the token file's content; empty: no file
  };
  // Rows put the token only in HF_TOKEN, only in the file, or in both with different values, where
  // the variable must win. The trailing newline must be trimmed, since the expected header has
  // none.
  const TCase cases[] = {
      {"HF_TOKEN", std::string(kToken) + "\n", ""},
      {"token file", std::nullopt, std::string(kToken) + "\n"},
      {"HF_TOKEN before the file", std::string(kToken), "hf_other\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Where);
    const TEnvScope variable({{"HF_TOKEN", c.Variable}});
    // The token file is removed first so a file left by the previous row is never read.
    std::filesystem::remove(FHfHome / "hf/token");
    if (!c.File.empty()) WriteFile(FHfHome / "hf/token", c.File);
    FHub.ClearRequests();
    const auto results = SearchModels("gated", 5);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].RepoId, "acme/Gated-GGUF");
    const auto files = ListGgufFiles({"acme", "Gated-GGUF"});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].FileName, "gated-Q4_0.gguf");
    // Every recorded request, search and listing alike, must carry exactly this token.
    for (const auto& request : FHub.Requests())
      EXPECT_EQ(request.Header("Authorization"), "Bearer " + std::string(kToken)) << request.Path;
  }
}

// Refused for want of a token, or for a wrong one: the message says a token is needed
// and where it is read from, and never holds the token.
TEST_F(HfClient, ARefusalSaysWhereTheTokenIsRead) {
  FHub.ServeJson(kGatedTree, HfTreeJson({{"file", "gated-Q4_0.gguf", 7}}));
  FHub.DemandBearerToken(kGatedTree, kToken);
  // The message embeds the token file path built from HF_HOME, so it follows the fixture's
  // temporary directory.
  const std::string refused =
      "Hugging Face ha negato l'accesso (errore 401): serve un token di accesso valido e, per "
      "un repository protetto, la licenza accettata sul sito (anche un repository che non "
      "esiste dà questo errore). Tovimere legge il token dalla variabile d'ambiente HF_TOKEN "
      "o, se non è impostata, dal file " +
      FHfHome / "hf" + "/token.";
  const std::optional<std::string> tokens[] = {std::nullopt, "hf_wrong"};
  // An absent token and a wrong one get the same refusal. The recorded header shows the wrong
  // token was still sent, and that no header goes out when none is set.
  for (const auto& token : tokens) {
    const TEnvScope variable({{"HF_TOKEN", token}});
    FHub.ClearRequests();
    EXPECT_EQ(ErrorOf([] { ListGgufFiles({"acme", "Gated-GGUF"}); }), refused);
    const auto requests = FHub.RequestsFor(kGatedTree);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Authorization"),
              token ? std::optional("Bearer " + *token) : std::nullopt);
  }
}

// The token is for the hub alone: a redirect to another host (here another port) goes
// there without it.
TEST_F(HfClient, TheTokenDoesNotFollowARedirectToAnotherHost) {
  const TEnvScope variable({{"HF_TOKEN", std::string(kToken)}});
  TFakeHub elsewhere;
  elsewhere.ServeJson("/api/models", HfModelsJson({{"acme/Moved-GGUF", 1, 1}}));
  elsewhere.ServeJson(kGatedTree, HfTreeJson({{"file", "moved-Q4_0.gguf", 7}}));
  // Both hub paths answer 307 with the other server's address for the same path; the two servers
  // differ only by port.
  for (const std::string path : {"/api/models", kGatedTree}) {
    TFakeReply moved;
    moved.Status = 307;
    moved.Location = elsewhere.Url(path);
    FHub.Serve(path, moved);
  }
  EXPECT_EQ(SearchModels("x", 1).size(), 1u);
  EXPECT_EQ(ListGgufFiles({"acme", "Gated-GGUF"}).size(), 1u);
  // Each server sees one request per call: the hub's carries the token, and the redirected one
  // carries none.
  ASSERT_EQ(FHub.Requests().size(), 2u);
  for (const auto& request : FHub.Requests())
    EXPECT_EQ(request.Header("Authorization"), "Bearer " + std::string(kToken)) << request.Path;
  ASSERT_EQ(elsewhere.Requests().size(), 2u);
  for (const auto& request : elsewhere.Requests())
    EXPECT_EQ(request.Header("Authorization"), std::nullopt) << request.Path;
}

// An endless answer stops at 8 MiB with a clear error; a waiting request can be
// cancelled.
TEST_F(HfClient, IndexAnswersAreCappedAndCancellable) {
  TFakeReply endless;
  // 2^40 bytes streamed chunked, so no length is announced and the client must stop by itself once
  // past 8 MiB.
  endless.GeneratedSize = int64_t{1} << 40;
  endless.Mode = TBodyMode::Chunked;
  FHub.Serve("/api/models", endless);
  FHub.Serve("/api/models/acme/repo/tree/main", endless);
  const std::string tooBig =
      "Risposta del server troppo grande (oltre 8 MiB): trasferimento interrotto.";
  EXPECT_EQ(ErrorOf([] { SearchModels("x", 1); }), tooBig);
  EXPECT_EQ(ErrorOf([] { ListGgufFiles({"acme", "repo"}); }), tooBig);

  TFakeReply silent;
  // The headers are held back five minutes, far longer than the test runs, so only cancellation
  // can end the wait.
  silent.HeaderDelay = std::chrono::minutes(5);
  FHub.Serve("/api/models", silent);
  FHub.Serve("/api/models/acme/repo/tree/main", silent);
  // Cancelled once the request has reached the server, while the answer is awaited.
  const auto asked = [this](const std::string& path) {
    // The counts still include the request from the oversize check above, so a count of two means
    // this call's own request has reached the hub.
    return [this, path] { return FHub.RequestCount(path) >= 2; };
  };
  // Cancellation must surface as EAbort, distinct from the EAppError used for transport and parse
  // failures.
  EXPECT_THROW(SearchModels("x", 1, asked("/api/models")), EAbort);
  EXPECT_THROW(ListGgufFiles({"acme", "repo"}, asked("/api/models/acme/repo/tree/main")), EAbort);
}

TEST_F(HfClient, ElementThatIsNotAnObjectEndsTheReading) {
  // A number after a valid object aborts the whole read with EAppError, unlike the non-array
  // bodies above, which give an empty result.
  FHub.ServeJson("/api/models", R"([{"id":"a/b"}, 3])");
  EXPECT_THROW(SearchModels("x", 1), EAppError);
}

TEST(HfClientTransport, RefusedConnectionRaisesTheClientError) {
  int port = 0;
  {
    // The server exists only to take a free port and is destroyed at the end of the block, so
    // nothing listens there when the search connects.
    TRawHttpServer gone("");
    port = gone.Port();
  }
  THfSiteScope site("http://127.0.0.1:" + std::to_string(port));
  // A refused connection must raise EAppError, not return an empty list.
  EXPECT_THROW(SearchModels("x", 1), EAppError);
}

// ---- Files of a repository ----

TEST_F(HfClient, ListGgufFilesKeepsOnlyGgufFiles) {
  // Kept: entries of type "file" or "File" whose path ends in .gguf in any case, including one in
  // a subdirectory. Dropped: other extensions, a ".gguf.part" suffix, and directories even when
  // named like a gguf file.
  FHub.ServeJson("/api/models/acme/Example-7B-GGUF/tree/main", R"([
      {"type":"file","path":"README.md","size":10},
      {"type":"file","path":"Example-7B-Q4_K_M.GGUF","size":4683072000},
      {"type":"file","path":"example.gguf.part","size":5},
      {"type":"directory","path":"sub.gguf","size":0},
      {"type":"directory","path":"Q8_0"},
      {"type":"File","path":"example-7b.q8_0.gguf"},
      {"type":"file","path":"Q4_K_M/Example-7B-Q4_K_M-00001-of-00002.gguf","size":1}])");
  const auto files = ListGgufFiles({"acme", "Example-7B-GGUF"});
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].FileName, "Example-7B-Q4_K_M.GGUF");
  // Sizes above 32 bits are kept whole, and a missing size reads as 0.
  EXPECT_EQ(files[0].SizeBytes, 4683072000);
  EXPECT_EQ(files[0].Quant, "Q4_K_M");
  EXPECT_EQ(files[1].FileName, "example-7b.q8_0.gguf");
  EXPECT_EQ(files[1].SizeBytes, 0);
  EXPECT_EQ(files[1].Quant, "Q8_0");
  // Quant is read from the name and upper-cased; the split shard in the Q4_K_M folder yields none
  // and gets "N/D".
  EXPECT_EQ(files[2].Quant, "N/D");
  const auto requests = FHub.RequestsFor("/api/models/acme/Example-7B-GGUF/tree/main");
  ASSERT_EQ(requests.size(), 1u);
  // The tree target uses org and repo as given, with no query string.
  EXPECT_EQ(requests[0].Target, "/api/models/acme/Example-7B-GGUF/tree/main");
  EXPECT_EQ(requests[0].Header("User-Agent"), "Tovimere");
}

// ---- Addresses ----

TEST(HfAddresses, SiteAddressDefaultAndOverride) {
  unsetenv("TOVIMERE_HF_URL");
  // Without the override the site is the public host. An override with a trailing slash loses it,
  // and in resolve addresses the file path keeps its slashes while a space becomes %20.
  EXPECT_EQ(HfSiteAddress(), "https://huggingface.co");
  EXPECT_EQ(BuildResolveUrl({"acme", "Example-7B-GGUF"}, "example-7b.Q4_K_M.gguf"),
            "https://huggingface.co/acme/Example-7B-GGUF/resolve/main/example-7b.Q4_K_M.gguf");
  THfSiteScope site("http://127.0.0.1:4321/");
  EXPECT_EQ(HfSiteAddress(), "http://127.0.0.1:4321");
  EXPECT_EQ(BuildResolveUrl({"acme", "r"}, "Q4/x y.gguf"),
            "http://127.0.0.1:4321/acme/r/resolve/main/Q4/x%20y.gguf");
}

TEST_F(HfClient, FileNamesThatNeedEncodingAreDownloaded) {
  // Unencoded, a space made libcurl refuse the address and '#' cut the name short.
  struct TCase {
    std::string Name;
    std::string Sent;
  };
  // A space, '#', '%', '?' and '+' are percent-encoded. The directory slash stays, and each UTF-8
  // byte is encoded on its own.
  const TCase cases[] = {
      {"a b-Q4_0.gguf", "a%20b-Q4_0.gguf"},
      {"a#b-Q4_0.gguf", "a%23b-Q4_0.gguf"},
      {"100%-Q4_0.gguf", "100%25-Q4_0.gguf"},
      {"why?-Q4_0.gguf", "why%3F-Q4_0.gguf"},
      {"a+b-Q4_0.gguf", "a%2Bb-Q4_0.gguf"},
      {"sub dir/caf\xC3\xA9-Q4_0.gguf", "sub%20dir/caf%C3%A9-Q4_0.gguf"},
  };
  for (const auto& c : cases) {
    const std::string path = "/acme/r/resolve/main/" + c.Name;
    FHub.ServeFile(path, "gguf bytes of " + c.Name);
    // A plain client with no token downloads the file. The hub matches the served path against the
    // decoded name, while the recorded target shows the encoded form.
    THttpClient client;
    const THttpResponse response = client.Get(BuildResolveUrl({"acme", "r"}, c.Name));
    EXPECT_EQ(response.StatusCode, 200) << c.Name;
    EXPECT_EQ(response.Body, "gguf bytes of " + c.Name) << c.Name;
    const auto requests = FHub.RequestsFor(path);
    ASSERT_EQ(requests.size(), 1u) << c.Name;
    EXPECT_EQ(requests[0].Target, "/acme/r/resolve/main/" + c.Sent);
  }
}

TEST(HfAddresses, ParseHfRepoInput) {
  unsetenv("TOVIMERE_HF_URL");
  struct TCase {
    std::string Input;
    bool Ok;
    std::string Org, Repo;
  };
  // Surrounding whitespace is trimmed. A site address is recognised in any case, with or without
  // scheme, even inside other text, and only the two segments after it are taken, so a query or
  // ".git" stays in the name. Plain "org/repo" needs exactly two non-empty segments without spaces
  // or a trailing slash, so "huggingface.co/acme" without a scheme reads as org and repo.
  const TCase cases[] = {
      {"  acme/Example-7B-GGUF  ", true, "acme", "Example-7B-GGUF"},
      {"\t\r\nacme/Example-7B-GGUF\n", true, "acme", "Example-7B-GGUF"},
      {"https://huggingface.co/acme/Example-7B-GGUF/tree/main", true, "acme", "Example-7B-GGUF"},
      {"HTTPS://HUGGINGFACE.CO/acme/Example-7B-GGUF", true, "acme", "Example-7B-GGUF"},
      {"huggingface.co/acme/Example-7B-GGUF", true, "acme", "Example-7B-GGUF"},
      {"see https://huggingface.co/acme/Example-7B-GGUF/blob/main/x.gguf please", true, "acme",
       "Example-7B-GGUF"},
      {"https://huggingface.co/acme/Example-7B-GGUF?x=1", true, "acme", "Example-7B-GGUF?x=1"},
      {"https://huggingface.co/acme/Example-7B-GGUF.git", true, "acme", "Example-7B-GGUF.git"},
      {"huggingface.co/acme", true, "huggingface.co", "acme"},
      {"https://huggingface.co/acme", false, "", ""},
      {"https://huggingfaceXco/acme/x", false, "", ""},  // the dots are literal
      {"acme/Example-7B-GGUF/", false, "", ""},
      {"acme", false, "", ""},
      {"acme/", false, "", ""},
      {"a/b/c", false, "", ""},
      {"acme / model", false, "", ""},
      {"", false, "", ""},
      // A control character ends a name in an address, as it would be trimmed from the
      // end of "org/repo" (found by fuzzing).
      {std::string("huggingface.co/acme/Model\0m\0 x", 30), true, "acme", "Model"},
      {std::string("acme/Mo\0del", 12), false, "", ""},
      {"acme/Mo\x7f"
       "del",
       false, "", ""},
  };
  for (const auto& c : cases) {
    const auto repo = ParseHfRepoInput(c.Input);
    EXPECT_EQ(repo.has_value(), c.Ok) << c.Input;
    if (!repo) continue;
    EXPECT_EQ(repo->Org, c.Org) << c.Input;
    EXPECT_EQ(repo->Name, c.Repo) << c.Input;
    // Id joins org and name with one slash.
    EXPECT_EQ(repo->Id(), c.Org + "/" + c.Repo) << c.Input;
  }
}

TEST(HfAddresses, ParseHfRepoInputUsesTheSiteInForce) {
  // With the site overridden, the loopback address is the one recognised as a site address.
  THfSiteScope site("http://127.0.0.1:4321");
  const auto repo = ParseHfRepoInput("http://127.0.0.1:4321/acme/Example/tree/main");
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->Org, "acme");
  EXPECT_EQ(repo->Name, "Example");
  // The default host is an ordinary text then: only "org/repo" forms are read.
  EXPECT_FALSE(ParseHfRepoInput("https://huggingface.co/acme/Example"));
}

}  // namespace
