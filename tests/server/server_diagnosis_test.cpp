#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "core/uLastLines.h"
#include "platform/uProcess.h"
#include "server/uServerDiagnosis.h"
#include "support/TestSupport.h"

namespace {

using TLines = std::vector<std::string>;

TEST(ServerDiagnosis, PortCheckMessages) {
  const struct {
    TPortCheck Check;
    const char* Host;
    int32_t Port;
    const char* Message;
  } cases[] = {
      {{TPortStatus::Free, 0}, "127.0.0.1", 8080, ""},
      {{TPortStatus::Taken, 0},
       "127.0.0.1",
       8080,
       "La porta 8080 è già in uso da un altro programma."},
      {{TPortStatus::HostNotFound, 0},
       "srv.invalid",
       8080,
       "L'host \"srv.invalid\" non è stato trovato: controllare il campo Host (ad esempio "
       "127.0.0.1)."},
      {{TPortStatus::HostNotLocal, 0},
       "192.0.2.1",
       8080,
       "L'indirizzo \"192.0.2.1\" non appartiene a questo computer: il server può ascoltare solo "
       "su un suo indirizzo (ad esempio 127.0.0.1, o 0.0.0.0 per tutta la rete)."},
      {{TPortStatus::NoPermission, 0},
       "127.0.0.1",
       80,
       "La porta 80 richiede i privilegi di amministratore: scegliere una porta da 1024 in su."},
      {{TPortStatus::Failed, EINVAL},
       "127.0.0.1",
       70000,
       "La porta 70000 non è valida: scegliere una porta da 1 a 65535."},
      {{TPortStatus::Failed, EMFILE},
       "127.0.0.1",
       8080,
       "Impossibile verificare la porta 8080 su \"127.0.0.1\" (codice 24)."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PortCheckMessage(c.Check, c.Host, c.Port), c.Message) << c.Port;
  EXPECT_EQ(PortTakenQuestion(8080, 8081),
            "La porta 8080 è già in uso da un altro programma.\n\nUsare la porta libera 8081?");
}

// Output as llama.cpp (and the dynamic loader) print it, each with the cause it shows.
struct TCauseCase {
  const char* Name;
  TLines Lines;
  TExitCause Cause;
  const char* MatchedLine;
};

TEST(ServerDiagnosis, CausesRecognisedInTheOutput) {
  const TCauseCase cases[] = {
      {"bind",
       {"main: HTTP server is listening", "srv  init: initializing slots",
        "main: couldn't bind HTTP server socket, hostname: 127.0.0.1, port: 8080"},
       TExitCause::PortInUse,
       "main: couldn't bind HTTP server socket, hostname: 127.0.0.1, port: 8080"},
      {"shared library",
       {"/opt/bin/llama-server: error while loading shared libraries: libggml-vulkan.so: cannot "
        "open shared object file: No such file or directory"},
       TExitCause::MissingLibrary,
       nullptr},
      {"invalid argument", {"error: invalid argument: --fit"}, TExitCause::UnknownOption, nullptr},
      {"unknown argument (older builds)",
       {"error: unknown argument: -hf"},
       TExitCause::UnknownOption,
       nullptr},
      {"bad value",
       {"error while handling argument \"-c\": stoi", "usage:"},
       TExitCause::UnknownOption,
       "error while handling argument \"-c\": stoi"},
      {"CUDA memory, then the model load fails",
       {"load_tensors: loading model tensors, this can take a while...",
        "ggml_backend_cuda_buffer_type_alloc_buffer: allocating 14136.04 MiB on device 0: "
        "cudaMalloc failed: out of memory",
        "alloc_tensor_range: failed to allocate CUDA0 buffer of size 14822711296",
        "llama_model_load: error loading model: unable to allocate CUDA0 buffer",
        "srv    load_model: failed to load model, '/m/big.gguf'",
        "main: exiting due to model loading error"},
       TExitCause::OutOfMemory,
       "ggml_backend_cuda_buffer_type_alloc_buffer: allocating 14136.04 MiB on device 0: "
       "cudaMalloc failed: out of memory"},
      {"Vulkan memory",
       {"ggml_vulkan: Device memory allocation of size 462323712 failed.",
        "ggml_vulkan: vk::Device::allocateMemory: ErrorOutOfDeviceMemory"},
       TExitCause::OutOfMemory,
       "ggml_vulkan: vk::Device::allocateMemory: ErrorOutOfDeviceMemory"},
      {"model file broken",
       {"llama_model_load: error loading model: tensor 'blk.0.attn_q.weight' data is not within "
        "the file bounds",
        "srv    load_model: failed to load model, '/m/part.gguf'"},
       TExitCause::ModelLoad,
       "llama_model_load: error loading model: tensor 'blk.0.attn_q.weight' data is not within "
       "the file bounds"},
      {"not a GGUF file",
       {"gguf_init_from_file_impl: invalid magic characters: 'abcd', expected 'GGUF'"},
       TExitCause::ModelLoad,
       nullptr},
      {"upper case", {"COULDN'T BIND HTTP SERVER SOCKET"}, TExitCause::PortInUse, nullptr},
      {"nothing known",
       {"main: server is listening on http://127.0.0.1:8080"},
       TExitCause::Unknown,
       ""},
      {"no output", {}, TExitCause::Unknown, ""},
  };
  for (const auto& c : cases) {
    std::string matched = "(unchanged)";
    EXPECT_EQ(RecogniseExitCause(c.Lines, &matched), c.Cause) << c.Name;
    const std::string expected =
        c.MatchedLine ? c.MatchedLine : (c.Lines.empty() ? "" : c.Lines.front());
    EXPECT_EQ(matched, expected) << c.Name;
  }
}

TEST(ServerDiagnosis, ReportSaysHowItEndedWhyAndWhatToDo) {
  const struct {
    const char* Name;
    TServerExit Exit;
    TLines Lines;
    TExitCause Cause;
    std::vector<const char*> SummaryHas;
  } cases[] = {
      {"bind",
       {false, 1},
       {"main: couldn't bind HTTP server socket, hostname: 127.0.0.1, port: 8080"},
       TExitCause::PortInUse,
       {"Il server si è arrestato con il codice di uscita 1.", "Scegliere un'altra porta"}},
      {"library named",
       {false, 127},
       {"llama-server: error while loading shared libraries: libggml-cuda.so: cannot open shared "
        "object file: No such file or directory"},
       TExitCause::MissingLibrary,
       {"codice di uscita 127", "(libggml-cuda.so)", "Scarica Moduli..."}},
      {"option",
       {false, 1},
       {"error: invalid argument: --fit"},
       TExitCause::UnknownOption,
       {"Aggiornare il motore"}},
      {"memory",
       {false, 1},
       {"cudaMalloc failed: out of memory"},
       TExitCause::OutOfMemory,
       {"Memoria insufficiente", "GPU Layers", "Auto"}},
      {"model",
       {false, 1},
       {"srv load_model: failed to load model, 'x.gguf'"},
       TExitCause::ModelLoad,
       {"Scaricare di nuovo il modello"}},
      {"crash",
       {true, SIGSEGV},
       {"some line"},
       TExitCause::Unknown,
       {"Il server è stato terminato dal segnale 11 (SIGSEGV)."}},
      {"illegal instruction",
       {true, SIGILL},
       {},
       TExitCause::BadCpu,
       {"segnale 4 (SIGILL)", "processore"}},
      {"killed", {true, SIGKILL}, {}, TExitCause::Killed, {"mancanza di memoria"}},
      // A line says more than the signal does.
      {"killed while allocating",
       {true, SIGKILL},
       {"failed to allocate buffer"},
       TExitCause::OutOfMemory,
       {"Memoria insufficiente"}},
      {"unknown signal", {true, 64}, {}, TExitCause::Unknown, {"dal segnale 64."}},
  };
  for (const auto& c : cases) {
    const TExitReport report = ExplainServerExit(c.Exit, c.Lines);
    EXPECT_EQ(report.Cause, c.Cause) << c.Name;
    for (const char* part : c.SummaryHas)
      EXPECT_NE(report.Summary.find(part), std::string::npos) << c.Name << ": " << report.Summary;
  }
  // An unrecognised end still tells how it ended, and nothing more.
  EXPECT_EQ(ExplainServerExit({false, 3}, {"x"}).Summary,
            "Il server si è arrestato con il codice di uscita 3.");
}

TEST(ServerDiagnosis, AnEndWhileLoadingIsTheModelsEvenWithoutItsErrorLines) {
  struct TCase {
    const char* Name;
    TServerExit Exit;
    std::vector<std::string> Lines;
    bool WhileLoading;
    TExitCause Cause;
  };
  const std::string loading = "srv    load_model: loading model '/m/broken.gguf'";
  const std::vector<TCase> cases = {
      {"aborted with the loading line last",
       {true, SIGABRT},
       {"main: build", loading},
       true,
       TExitCause::ModelLoad},
      {"aborted with no line at all", {true, SIGABRT}, {}, true, TExitCause::ModelLoad},
      {"error code after the loading line", {false, 1}, {loading}, true, TExitCause::ModelLoad},
      {"after readiness it is not the model",
       {true, SIGABRT},
       {loading},
       false,
       TExitCause::Unknown},
      {"a clean end is not a failed load", {false, 0}, {loading}, true, TExitCause::Unknown},
      {"an error code with nothing about loading",
       {false, 1},
       {"main: build"},
       true,
       TExitCause::Unknown},
      {"a recognised cause wins",
       {false, 1},
       {loading, "couldn't bind HTTP server socket"},
       true,
       TExitCause::PortInUse},
      {"killed while loading is the system", {true, SIGKILL}, {loading}, true, TExitCause::Killed},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TExitReport report = ExplainServerExit(c.Exit, c.Lines, c.WhileLoading);
    EXPECT_EQ(report.Cause, c.Cause);
    const bool named = report.Summary.find("Il modello non è stato caricato") != std::string::npos;
    EXPECT_EQ(named, c.Cause == TExitCause::ModelLoad);
  }
}

TEST(ServerDiagnosis, ReportCarriesTheLastLines) {
  const TExitReport report = ExplainServerExit({false, 1}, {"first", "", "last"});
  EXPECT_EQ(report.Details, "first\n\nlast");
  EXPECT_EQ(report.Text(), report.Summary + "\n\nUltime righe dell'output:\nfirst\n\nlast");
  EXPECT_EQ(ExplainServerExit({false, 1}, {}).Details, "(nessun output)");
}

TEST(ServerDiagnosis, ExitOfARealChild) {
  const struct {
    const char* Script;
    TServerExit Exit;
  } cases[] = {
      {"exit 0", {false, 0}},
      {"exit 3", {false, 3}},
      {"kill -SEGV $$", {true, SIGSEGV}},
      {"kill -KILL $$", {true, SIGKILL}},
  };
  for (const auto& c : cases) {
    auto child = TChildProcess::Spawn({{"/bin/sh", "-c", c.Script}, "", true});
    ASSERT_TRUE(child) << child.ErrorCode;
    ASSERT_TRUE(child->WaitFor(std::chrono::seconds(30)));
    ASSERT_TRUE(child->Exit().has_value());
    const TServerExit exit = *child->Exit();
    EXPECT_EQ(exit.Signaled, c.Exit.Signaled) << c.Script;
    EXPECT_EQ(exit.Code, c.Exit.Code) << c.Script;
  }
}

TEST(ServerDiagnosis, SpawnFailureMessages) {
  const struct {
    int Error;
    const char* Has;
  } cases[] = {
      {ENOENT, "non è stato trovato"},
      {EACCES, "non ha il permesso di esecuzione"},
      {ENOEXEC, "non è un programma eseguibile per questo sistema"},
      {ELIBACC, "manca una libreria condivisa"},
      {ELIBBAD, "manca una libreria condivisa"},
      {ETXTBSY, "ancora aperto in scrittura"},
      {ENOMEM, "risorse di sistema insufficienti (codice 12)"},
      {EIO, "(codice 5)"},
  };
  for (const auto& c : cases) {
    const std::string message = SpawnFailureMessage(c.Error, "/srv/llama-server");
    EXPECT_EQ(message.rfind("Impossibile avviare il server: ", 0), 0u) << message;
    EXPECT_NE(message.find(c.Has), std::string::npos) << message;
  }
  EXPECT_NE(SpawnFailureMessage(ENOENT, "/srv/llama-server").find("\"/srv/llama-server\""),
            std::string::npos);
}

// The errors a real exec gives are the ones the messages are written for.
TEST(ServerDiagnosis, SpawnFailuresOfRealFiles) {
  TTempDir dir;
  const std::string notExecutable = dir / "llama-server";
  WriteFile(notExecutable, "#!/bin/sh\nexit 0\n");
  chmod(notExecutable.c_str(), 0644);
  const std::string garbage = dir / "garbage";
  WriteFile(garbage, std::string("\x01\x02\x03\x04not a program", 17));
  chmod(garbage.c_str(), 0755);

  const struct {
    std::string Path;
    int Error;
  } cases[] = {
      {notExecutable, EACCES},
      {garbage, ENOEXEC},
      {dir / "missing", ENOENT},
  };
  for (const auto& c : cases) {
    auto child = TChildProcess::Spawn({{c.Path}, "", true});
    EXPECT_FALSE(child) << c.Path;
    EXPECT_EQ(child.ErrorCode, c.Error) << c.Path;
  }
}

TEST(LastLines, KeepsTheNewestInOrder) {
  TLastLines tail(3);
  EXPECT_TRUE(tail.Lines().empty());
  tail.Add("a");
  tail.Add("b");
  EXPECT_EQ(tail.Lines(), (TLines{"a", "b"}));
  for (const char* line : {"c", "d", "e"}) tail.Add(line);
  EXPECT_EQ(tail.Lines(), (TLines{"c", "d", "e"}));
  EXPECT_EQ(tail.Size(), 3u);
  tail.Clear();
  EXPECT_EQ(tail.Size(), 0u);
  tail.Add("f");
  EXPECT_EQ(tail.Lines(), (TLines{"f"}));
}

TEST(LastLines, LongLinesAreCutOnACharacterBoundary) {
  TLastLines tail(2, 5);
  tail.Add("12345");
  tail.Add("123456");
  EXPECT_EQ(tail.Lines(), (TLines{"12345", "12345..."}));
  // "è" is two bytes at positions 4 and 5: the cut moves before it.
  tail.Add("1234è");
  EXPECT_EQ(tail.Lines().back(), "1234...");
  TLastLines one(0);
  one.Add("x");
  one.Add("y");
  EXPECT_EQ(one.Lines(), (TLines{"y"}));
}

}  // namespace
