/*
 * Turns presets.ini into a list of model sections and back. Load reads the file line by line,
 * checks each key against the names the engine accepts, and keeps the values of each model section
 * under our key names, noting a problem for each rejected line. For, SectionOf, Remember and
 * Forget all find a section by its exact "model" value. Save rebuilds the whole text from "[*]"
 * plus the kept sections, and refuses to write while Load found problems. BuildRunPreset writes a
 * separate text for one router run, in which every model section states all its values.
 */
#include "server/uModelPresets.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "core/uNumberFormat.h"
#include "core/uSplitModels.h"
#include "core/uText.h"
#include "platform/uErrors.h"
#include "platform/uFileSystem.h"
#include "platform/uPaths.h"
#include "server/uServerArguments.h"

namespace {

// The keys of ours with the other names the engine takes for them.
struct TKeyAlias {
  const char* Key;
  std::initializer_list<const char*> Others;
};
// Matching is done on the lower-cased key, so "NGL", "ngl" and "Gpu-Layers" all give
// "n-gpu-layers"; a name not listed here, even one with a leading dash, counts as refused.
const TKeyAlias kParameterKeys[] = {
    {"ctx-size", {"c", "llama_arg_ctx_size"}},
    {"n-gpu-layers", {"ngl", "gpu-layers", "llama_arg_n_gpu_layers"}},
    {"temp", {"temperature"}},
    {"top-p", {}},
    {"top-k", {}},
    {"batch-size", {"b", "llama_arg_batch"}},
    {"threads", {"t", "llama_arg_threads"}},
    {"model", {"m", "llama_arg_model"}},
    {"mmproj", {"mm", "llama_arg_mmproj"}},
};
// Keys the preset format has besides options.
const char* const kPresetOnlyKeys[] = {"load-on-startup", "stop-timeout"};

// The key of ours a name of the engine's stands for; "" when the engine would refuse it.
std::string CanonicalKey(const std::string& key) {
  const std::string lower = ToLowerAscii(key);
  for (const TKeyAlias& alias : kParameterKeys) {
    if (lower == alias.Key) return alias.Key;
    for (const char* other : alias.Others)
      if (lower == other) return alias.Key;
  }
  // Preset-only keys map to themselves, so Load keeps them in a section's Values and Save writes
  // them back; Apply never reads them.
  for (const char* only : kPresetOnlyKeys)
    if (lower == only) return only;
  return {};
}

// Written with '.' as the separator so that Apply's TryParseFloat(…, '.') reads the same value
// back.
std::string Number(double value) { return FormatGeneral(value, '.'); }

// A missing key, or a value that does not parse (e.g. "ctx-size = big"), leaves the field as it
// was in `params`.
void Apply(const std::map<std::string, std::string>& values, TServerParams& params) {
  auto integer = [&](const char* key, int32_t& field) {
    if (auto it = values.find(key); it != values.end())
      if (auto number = TryParseInt32(it->second)) field = *number;
  };
  auto real = [&](const char* key, double& field) {
    if (auto it = values.find(key); it != values.end())
      if (auto number = TryParseFloat(it->second, '.')) field = *number;
  };
  integer("ctx-size", params.ContextSize);
  integer("n-gpu-layers", params.GpuLayers);
  integer("batch-size", params.BatchSize);
  integer("threads", params.Threads);
  integer("top-k", params.TopK);
  real("temp", params.Temperature);
  real("top-p", params.TopP);
}

// std::map iterates in key order, so after model and mmproj the keys come alphabetically; an empty
// model or mmproj value is written nowhere.
std::string SectionText(const std::string& name, const std::map<std::string, std::string>& values) {
  std::string text = "[" + name + "]\n";
  // model and mmproj first: a reader sees at once which file the section is about.
  for (const char* key : {"model", "mmproj"})
    if (auto it = values.find(key); it != values.end() && !it->second.empty())
      text += std::string(key) + " = " + it->second + "\n";
  for (const auto& [key, value] : values)
    if (key != "model" && key != "mmproj") text += key + " = " + value + "\n";
  return text;
}

std::map<std::string, std::string> ParameterValues(const TServerParams& params) {
  std::map<std::string, std::string> values;
  // Auto context is written as 0, while Auto GPU layers leave the key out; For reads that absence
  // back as Auto.
  values["ctx-size"] = std::to_string(IsAutoValue(params.ContextSize) ? 0 : params.ContextSize);
  if (!IsAutoValue(params.GpuLayers)) values["n-gpu-layers"] = std::to_string(params.GpuLayers);
  values["temp"] = Number(params.Temperature);
  values["top-p"] = Number(params.TopP);
  values["top-k"] = std::to_string(params.TopK);
  values["batch-size"] = std::to_string(params.BatchSize);
  values["threads"] = std::to_string(params.Threads);
  return values;
}

const char* const kHeader =
    "; Impostazioni per modello di Tovimere, nel formato dei preset di llama-server.\n"
    "; [*] riporta i valori generali di config.ini; ogni altra sezione è un modello.\n"
    "version = 1\n\n";

}  // namespace

TModelPresets::TModelPresets(std::string path) : FPath(std::move(path)) {}

std::vector<std::string> TModelPresets::Load() {
  // Earlier sections and problems are dropped first; a missing file makes getline fail at once,
  // leaving both lists empty.
  FSections.clear();
  FProblems.clear();
  std::ifstream in(FPath, std::ios::binary);
  std::string line;
  int number = 0;
  TSection* current = nullptr;  // nullptr: before any section, or in "[*]"
  bool inDefaults = false;
  const std::string file = ExtractFileName(FPath);
  auto problem = [&](const std::string& text) {
    FProblems.push_back(file + ", riga " + std::to_string(number) + ": " + text);
  };
  while (std::getline(in, line)) {
    ++number;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    // The UTF-8 byte order mark is taken off the first line only.
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    const std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t.front() == '[' && t.back() == ']') {
      // "[ * ]" also counts as the defaults. Repeated section names each get their own entry, and
      // Find returns the first one whose model matches.
      const std::string name = Trim(t.substr(1, t.size() - 2));
      inDefaults = name == "*";
      current = nullptr;
      if (!inDefaults) {
        FSections.push_back({name, number, {}});
        current = &FSections.back();
      }
      continue;
    }
    const std::size_t eq = t.find('=');
    if (eq == std::string::npos) {
      problem("riga senza \"chiave = valore\": \"" + t + "\".");
      continue;
    }
    const std::string key = Trim(t.substr(0, eq));
    const std::string value = Trim(t.substr(eq + 1));
    // "version" is accepted only before the first section; inside a section it is checked like any
    // other key and refused.
    if (!current && !inDefaults && ToLowerAscii(key) == "version") continue;
    const std::string canonical = CanonicalKey(key);
    if (canonical.empty()) {
      const std::string where = current ? "[" + current->Name + "]" : "[*]";
      problem("chiave \"" + key + "\" non riconosciuta da llama-server (sezione " + where +
              "): il motore rifiuterebbe il file.");
      continue;
    }
    // Keys under "[*]" or before any header are checked but not kept; within a section, a key
    // given twice keeps its last value.
    if (current) current->Values[canonical] = value;
  }
  if (!FProblems.empty())
    FProblems.push_back("Il file " + FPath +
                        " non viene riscritto finché non è corretto: le impostazioni per "
                        "modello non si possono salvare.");
  return FProblems;
}

// Exact, case-sensitive comparison of the whole path; the first matching section wins.
static const TModelPresets::TSection* FindSection(
    const std::vector<TModelPresets::TSection>& sections, const std::string& modelPath) {
  for (const auto& section : sections)
    if (auto it = section.Values.find("model");
        it != section.Values.end() && it->second == modelPath)
      return &section;
  return nullptr;
}

TModelPresets::TSection* TModelPresets::Find(const std::string& modelPath) {
  return const_cast<TSection*>(FindSection(FSections, modelPath));
}

std::optional<TServerParams> TModelPresets::For(const std::string& modelPath,
                                                const TServerParams& defaults) const {
  const TSection* section = FindSection(FSections, modelPath);
  if (!section) return std::nullopt;
  TServerParams params = defaults;
  Apply(section->Values, params);
  // A section written without n-gpu-layers meant Auto.
  if (!section->Values.contains("n-gpu-layers")) params.GpuLayers = kAutoValue;
  return params;
}

std::string TModelPresets::SectionOf(const std::string& modelPath) const {
  const TSection* section = FindSection(FSections, modelPath);
  return section ? section->Name : std::string();
}

void TModelPresets::Remember(const TPresetModel& model, const TServerParams& params) {
  TSection* section = Find(model.ModelPath);
  if (!section) {
    std::vector<std::string> taken;
    for (const auto& s : FSections) taken.push_back(s.Name);
    FSections.push_back({PresetNameFor(model.ModelPath, taken), 0, {}});
    section = &FSections.back();
  }
  // Replaces every value, so preset-only keys such as stop-timeout in an existing section are
  // dropped.
  section->Values = ParameterValues(params);
  section->Values["model"] = model.ModelPath;
  if (!model.ProjectorPath.empty()) section->Values["mmproj"] = model.ProjectorPath;
}

void TModelPresets::Forget(const std::string& modelPath) {
  // Removes every section naming this model, not only the first.
  std::erase_if(FSections, [&](const TSection& section) {
    auto it = section.Values.find("model");
    return it != section.Values.end() && it->second == modelPath;
  });
}

void TModelPresets::Save(const TServerParams& defaults) {
  // Checked before any text is built, so the file on disk stays as the user wrote it.
  if (!FProblems.empty())
    throw EAppError("Impostazioni per modello non salvate: " + FPath +
                    " contiene righe che il motore rifiuterebbe (" + FProblems.front() + ").");
  // "[*]" carries only the parameter keys of `defaults`; what Load read under "[*]" is not kept
  // and so not written back.
  std::string text = kHeader + SectionText("*", ParameterValues(defaults));
  for (const TSection& section : FSections)
    text += "\n" + SectionText(section.Name, section.Values);
  try {
    ReplaceFileContent(FPath, text);
  } catch (const std::exception& error) {
    throw EAppError("Impossibile salvare le impostazioni per modello in " + FPath + ": " +
                    error.what() + ".");
  }
}

std::string PresetNameFor(const std::string& modelPath, const std::vector<std::string>& taken) {
  std::string name = ExtractFileName(modelPath);
  if (auto split = ParseSplitName(name))
    name = split->Base;
  else if (name.size() >= 5 && SameTextAscii(name.substr(name.size() - 5), ".gguf"))
    name.resize(name.size() - 5);
  for (char& c : name) {
    // Every other byte becomes '-', including each byte of a multi-byte UTF-8 character:
    // "modèle.gguf" gives "mod--le".
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (!plain) c = '-';
  }
  if (name.empty()) name = "modello";
  auto used = [&](const std::string& candidate) {
    return std::any_of(taken.begin(), taken.end(),
                       [&](const std::string& t) { return SameTextAscii(t, candidate); });
  };
  std::string unique = name;
  // E.g. name "qwen" with "qwen" and "QWEN-2" taken (compared by SameTextAscii) tries "qwen-2",
  // then returns "qwen-3".
  for (int n = 2; used(unique); ++n) unique = name + "-" + std::to_string(n);
  return unique;
}

TRunPreset BuildRunPreset(const TModelPresets& presets, const std::vector<TPresetModel>& models,
                          const TServerParams& defaults) {
  TRunPreset run;
  run.Text = "version = 1\n\n";
  // Every model section says all its values: nothing depends on "[*]", and Auto GPU
  // layers (the option left out) cannot inherit a number from it.
  std::vector<std::string> taken;
  // Every kept section name is reserved, even those of models not in this run, so a new name never
  // collides with a stored one.
  for (const auto& section : presets.Sections()) taken.push_back(section.Name);
  std::vector<std::string> used;
  for (const TPresetModel& model : models) {
    std::string name = presets.SectionOf(model.ModelPath);
    if (name.empty()) {
      name = PresetNameFor(model.ModelPath, taken);
      taken.push_back(name);
    }
    // A model listed twice, or two paths that map to one stored section name, yields one section,
    // and the later one gets no id.
    if (std::find(used.begin(), used.end(), name) != used.end()) continue;  // listed twice
    used.push_back(name);
    std::map<std::string, std::string> values =
        ParameterValues(presets.For(model.ModelPath, defaults).value_or(defaults));
    values["model"] = model.ModelPath;
    if (!model.ProjectorPath.empty()) values["mmproj"] = model.ProjectorPath;
    run.Text += SectionText(name, values) + "\n";
    run.Ids.emplace_back(name, model.ModelPath);
  }
  return run;
}

std::string PresetParameterLines(const TServerParams& params) {
  std::string text;
  // Same keys and order as a section body, without model or mmproj.
  for (const auto& [key, value] : ParameterValues(params)) text += key + " = " + value + "\n";
  return text;
}
