#pragma once
// Settings kept per model in presets.ini beside config.ini, in llama-server's own preset
// format, so the engine in router mode reads them as they are: "[*]" holds the defaults
// (config.ini's values), one section per local model under a name of ours, with the
// model's absolute path ("model"), its projector ("mmproj") and the parameters that
// differ from nothing else: ctx-size, n-gpu-layers, temp, top-p, top-k, batch-size,
// threads. A hand-edited file with a key the engine would refuse is reported, line by
// line, and never written over until it is corrected.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/uServerPlan.h"

// A local model as a preset names it.
struct TPresetModel {
  std::string ModelPath;      // absolute; the first part of a split set
  std::string ProjectorPath;  // "" without a vision projector
};

class TModelPresets {
 public:
  struct TSection {
    std::string Name;
    int Line = 0;  // of its header, from 1
    // Keys as written (lower case), with their values.
    std::map<std::string, std::string> Values;
  };

  explicit TModelPresets(std::string path);

  // Reads the file (a missing one is empty). Returns one Italian text per line the
  // engine would refuse ("presets.ini, riga 7: ..."); while there are any, Save refuses.
  std::vector<std::string> Load();
  const std::vector<std::string>& Problems() const { return FProblems; }
  const std::string& Path() const { return FPath; }

  // The parameters kept for `modelPath`: `defaults` with the section's values over them;
  // nothing when the model has no section.
  std::optional<TServerParams> For(const std::string& modelPath,
                                   const TServerParams& defaults) const;
  // The section name of `modelPath` ("" when it has none).
  std::string SectionOf(const std::string& modelPath) const;
  // Keeps `params` for the model (host and port are the router's, not kept).
  void Remember(const TPresetModel& model, const TServerParams& params);
  // Drops the model's section.
  void Forget(const std::string& modelPath);

  // Writes the file as a whole, "[*]" from `defaults`. Throws EAppError when the file
  // has problems (it is left as the user wrote it) or cannot be written.
  void Save(const TServerParams& defaults);

  const std::vector<TSection>& Sections() const { return FSections; }

 private:
  TSection* Find(const std::string& modelPath);
  std::string FPath;
  std::vector<TSection> FSections;  // the model sections, in file order ("[*]" apart)
  std::vector<std::string> FProblems;
};

// A section name for a model from its file name ("Qwen3-8B-Q4_K_M" for
// ".../Qwen3-8B-Q4_K_M-00001-of-00002.gguf"): letters, digits, '.', '_' and '-' only, so
// it never reads as a Hugging Face repository; made unique against `taken` with "-2"...
std::string PresetNameFor(const std::string& modelPath, const std::vector<std::string>& taken);

// The preset of one router run: every local model (kept settings, else `defaults`) under
// its section name, and which id names which model file.
struct TRunPreset {
  std::string Text;
  std::vector<std::pair<std::string, std::string>> Ids;  // {id, model path}, in text order
};
TRunPreset BuildRunPreset(const TModelPresets& presets, const std::vector<TPresetModel>& models,
                          const TServerParams& defaults);

// The parameters as preset lines ("ctx-size = 4096\n..."); Auto GPU layers are left out.
std::string PresetParameterLines(const TServerParams& params);
