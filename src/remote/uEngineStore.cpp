#include "remote/uEngineStore.h"

#include "platform/uErrors.h"

namespace fs = std::filesystem;

namespace {

fs::path WithoutTrailingSlash(const std::string& folder) {
  fs::path path(folder);
  if (!path.has_filename()) path = path.parent_path();
  return path;
}

bool IsFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

void RemoveAllOrThrow(const fs::path& path, const std::string& what) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec)
    throw EAppError("Impossibile rimuovere " + what + " " + path.string() + ": " + ec.message());
}

// Removes `path` with its content; a failure is added to `failures`, never thrown.
void RemoveAll(const fs::path& path, std::string& failures) noexcept {
  try {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) failures += " Impossibile rimuovere " + path.string() + ": " + ec.message() + ".";
  } catch (...) {
    failures += " Impossibile rimuovere " + path.string() + ".";
  }
}

}  // namespace

TEngineStore::TEngineStore(const std::string& binRoot, TLlamaBackend backend)
    : Rename([](const fs::path& from, const fs::path& to, std::error_code& ec) {
        fs::rename(from, to, ec);
      }),
      FBackend(backend),
      FRoot(WithoutTrailingSlash(binRoot)) {
  const std::string name = BackendToStr(backend);
  FCurrent = FRoot / name;
  FPrevious = FRoot / (name + ".previous");
  FStaging = FRoot / ("." + name + ".new");
  FReady = FRoot / ("." + name + ".ready");
  FOldPrevious = FRoot / ("." + name + ".previous.old");
  FSwap = FRoot / ("." + name + ".swap");
}

std::string TEngineStore::BackendName() const { return BackendToStr(FBackend); }

bool TEngineStore::HasPrevious() const {
  // What the undoing of an interrupted promotion or restore leaves in the previous place.
  if (Exists(FReady)) return Exists(FOldPrevious) || (Exists(FPrevious) && Exists(FCurrent));
  if (Exists(FSwap)) return Exists(FPrevious) || Exists(FCurrent);
  return IsFolder(FPrevious);
}

std::string TEngineStore::UndoInterruptedSwap() noexcept {
  std::string failures;
  if (Exists(FReady)) {
    // A promotion cut short: the current build may wait in the previous place, the
    // previous build aside; each goes back, and only then the staged build goes.
    if (!Exists(FCurrent) && Exists(FPrevious)) Undo(FPrevious, FCurrent, failures);
    if (!Exists(FPrevious) && Exists(FOldPrevious)) Undo(FOldPrevious, FPrevious, failures);
    if (failures.empty()) RemoveAll(FReady, failures);
  } else {
    // Set aside by a promotion that ended but for this removal.
    RemoveAll(FOldPrevious, failures);
  }
  if (Exists(FSwap)) {
    // A restore cut short: after its second move the previous build already stands in
    // the current place.
    if (Exists(FCurrent) && !Exists(FPrevious)) Undo(FCurrent, FPrevious, failures);
    if (!Exists(FCurrent))
      Undo(FSwap, FCurrent, failures);
    else if (failures.empty())
      RemoveAll(FSwap, failures);  // both places taken: no swap of ours left it
  }
  return failures;
}

void TEngineStore::RemoveLeftovers() {
  if (const std::string failures = UndoInterruptedSwap(); !failures.empty())
    throw EAppError("Impossibile riordinare le cartelle del motore " + BackendName() + ":" +
                    failures);
  RemoveAllOrThrow(FStaging, "la cartella di un'installazione interrotta");
}

std::string TEngineStore::PrepareStaging() {
  RemoveLeftovers();
  std::error_code ec;
  fs::create_directories(FStaging, ec);
  if (ec)
    throw EAppError("Impossibile creare la cartella di installazione " + FStaging.string() + ": " +
                    ec.message());
  return FStaging.string();
}

void TEngineStore::DiscardStaging() noexcept {
  std::error_code ec;
  fs::remove_all(FStaging, ec);
}

void TEngineStore::RenameOrThrow(const fs::path& from, const fs::path& to,
                                 const std::string& what) {
  std::error_code ec;
  Rename(from, to, ec);
  if (ec)
    throw EAppError(what + " (" + from.string() + " -> " + to.string() + "): " + ec.message());
}

void TEngineStore::Undo(const fs::path& from, const fs::path& to, std::string& failures) noexcept {
  try {
    std::error_code ec;
    Rename(from, to, ec);
    if (ec)
      failures += " Impossibile riportare " + from.string() + " in " + to.string() + ": " +
                  ec.message() + ".";
  } catch (...) {
    failures += " Impossibile riportare " + from.string() + " in " + to.string() + ".";
  }
}

void TEngineStore::PromoteStaging() {
  if (!IsFolder(FStaging))
    throw EAppError("La cartella di installazione " + FStaging.string() + " non esiste.");
  if (const std::string failures = UndoInterruptedSwap(); !failures.empty()) {
    DiscardStaging();
    throw EAppError("Impossibile riordinare le cartelle del motore " + BackendName() + ":" +
                    failures);
  }
  if (!Exists(FCurrent)) {
    // Nothing is replaced: one rename, which no kill can cut in two.
    RenameOrThrow(FStaging, FCurrent, "Impossibile mettere al suo posto il nuovo motore");
    return;
  }
  try {
    // From this rename on, the staged build's name says the moves below may need undoing.
    RenameOrThrow(FStaging, FReady, "Impossibile preparare la sostituzione del motore");
    if (Exists(FPrevious))
      RenameOrThrow(FPrevious, FOldPrevious, "Impossibile mettere da parte la versione precedente");
    RenameOrThrow(FCurrent, FPrevious,
                  "Impossibile conservare il motore attuale come versione precedente");
    RenameOrThrow(FReady, FCurrent, "Impossibile mettere al suo posto il nuovo motore");
  } catch (const EAppError& error) {
    const std::string failures = UndoInterruptedSwap();
    DiscardStaging();
    throw EAppError(std::string(error.what()) + failures);
  }
  // The replaced previous build; what cannot be removed now goes at the next
  // installation (RemoveLeftovers).
  std::error_code ignored;
  fs::remove_all(FOldPrevious, ignored);
}

void TEngineStore::RestorePrevious() {
  if (const std::string failures = UndoInterruptedSwap(); !failures.empty())
    throw EAppError("Impossibile riordinare le cartelle del motore " + BackendName() + ":" +
                    failures);
  if (!IsFolder(FPrevious))
    throw EAppError("Nessuna versione precedente del motore " + BackendName() +
                    " da ripristinare.");
  if (!Exists(FCurrent)) {
    RenameOrThrow(FPrevious, FCurrent, "Impossibile rimettere al suo posto la versione precedente");
    return;
  }
  try {
    RenameOrThrow(FCurrent, FSwap, "Impossibile mettere da parte il motore attuale");
    RenameOrThrow(FPrevious, FCurrent, "Impossibile rimettere al suo posto la versione precedente");
    RenameOrThrow(FSwap, FPrevious,
                  "Impossibile conservare il motore sostituito come versione precedente");
  } catch (const EAppError& error) {
    throw EAppError(std::string(error.what()) + UndoInterruptedSwap());
  }
}

bool LiftSingleTopFolder(const std::string& folder) {
  const fs::path root = WithoutTrailingSlash(folder);
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) throw EAppError("Impossibile leggere la cartella " + root.string() + ": " + ec.message());
  fs::path top;
  int count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec)
      throw EAppError("Impossibile leggere la cartella " + root.string() + ": " + ec.message());
    if (++count > 1) return false;
    top = it->path();
  }
  if (ec) throw EAppError("Impossibile leggere la cartella " + root.string() + ": " + ec.message());
  if (count != 1 || !IsFolder(top)) return false;

  // The top folder goes beside the root, the emptied root goes, the top folder takes
  // its name: three renames, whatever the archive's size, and no clash between the
  // top folder's name and its entries'.
  const fs::path lifted = root.parent_path() / ("." + root.filename().string() + ".lift");
  fs::remove_all(lifted, ec);
  if (ec)
    throw EAppError("Impossibile rimuovere la cartella " + lifted.string() + ": " + ec.message());
  fs::rename(top, lifted, ec);
  if (ec)
    throw EAppError("Impossibile spostare la cartella principale dell'archivio " + top.string() +
                    ": " + ec.message());
  fs::remove(root, ec);
  if (!ec) fs::rename(lifted, root, ec);
  if (ec) {
    std::error_code ignored;
    if (!Exists(root)) fs::rename(lifted, root, ignored);
    throw EAppError("Impossibile spostare il contenuto dell'archivio in " + root.string() + ": " +
                    ec.message());
  }
  return true;
}

std::string RemoveAllEngineLeftovers(const std::string& binRoot) {
  std::string problems;
  for (const TLlamaBackend backend : kAllBackends) {
    try {
      TEngineStore(binRoot, backend).RemoveLeftovers();
    } catch (const std::exception& e) {
      problems += (problems.empty() ? "" : "\n") + std::string(e.what());
    }
  }
  return problems;
}
