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
  FOldPrevious = FRoot / ("." + name + ".previous.old");
  FSwap = FRoot / ("." + name + ".swap");
}

std::string TEngineStore::BackendName() const { return BackendToStr(FBackend); }

bool TEngineStore::HasPrevious() const { return IsFolder(FPrevious); }

void TEngineStore::RemoveLeftovers() {
  RemoveAllOrThrow(FStaging, "la cartella di un'installazione interrotta");
  RemoveAllOrThrow(FOldPrevious, "la cartella di una versione sostituita");
  // A swap cut short leaves a build only here when its place is free: put it back
  // rather than lose it.
  if (Exists(FSwap)) {
    std::error_code ec;
    if (!Exists(FCurrent))
      Rename(FSwap, FCurrent, ec);
    else if (!Exists(FPrevious))
      Rename(FSwap, FPrevious, ec);
    else
      fs::remove_all(FSwap, ec);
    if (ec)
      throw EAppError("Impossibile riordinare la cartella " + FSwap.string() + ": " + ec.message());
  }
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
  bool previousSetAside = false;
  bool currentMoved = false;
  try {
    RemoveAllOrThrow(FOldPrevious, "la cartella di una versione sostituita");
    if (Exists(FPrevious)) {
      RenameOrThrow(FPrevious, FOldPrevious, "Impossibile mettere da parte la versione precedente");
      previousSetAside = true;
    }
    if (Exists(FCurrent)) {
      RenameOrThrow(FCurrent, FPrevious,
                    "Impossibile conservare il motore attuale come versione precedente");
      currentMoved = true;
    }
    RenameOrThrow(FStaging, FCurrent, "Impossibile mettere al suo posto il nuovo motore");
  } catch (const EAppError& error) {
    std::string failures;
    if (currentMoved) Undo(FPrevious, FCurrent, failures);
    if (previousSetAside) Undo(FOldPrevious, FPrevious, failures);
    DiscardStaging();
    throw EAppError(std::string(error.what()) + failures);
  }
  // The replaced previous build; what cannot be removed now goes at the next
  // installation (RemoveLeftovers).
  std::error_code ignored;
  fs::remove_all(FOldPrevious, ignored);
}

void TEngineStore::RestorePrevious() {
  if (!IsFolder(FPrevious))
    throw EAppError("Nessuna versione precedente del motore " + BackendName() +
                    " da ripristinare.");
  RemoveAllOrThrow(FSwap, "la cartella di uno scambio interrotto");
  bool currentSetAside = false;
  bool previousMoved = false;
  try {
    if (Exists(FCurrent)) {
      RenameOrThrow(FCurrent, FSwap, "Impossibile mettere da parte il motore attuale");
      currentSetAside = true;
    }
    RenameOrThrow(FPrevious, FCurrent, "Impossibile rimettere al suo posto la versione precedente");
    previousMoved = true;
    if (currentSetAside)
      RenameOrThrow(FSwap, FPrevious,
                    "Impossibile conservare il motore sostituito come versione precedente");
  } catch (const EAppError& error) {
    std::string failures;
    if (previousMoved) Undo(FCurrent, FPrevious, failures);
    if (currentSetAside) Undo(FSwap, FCurrent, failures);
    throw EAppError(std::string(error.what()) + failures);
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
