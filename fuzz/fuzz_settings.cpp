// config.ini as it may be found: the INI reader and the settings' load and save. What a
// load takes, saved and loaded again, must save to the same text.
#include <cstdint>
#include <string>

#include "core/uAppConfig.h"
#include "core/uIniFile.h"
#include "core/uNumberFormat.h"
#include "fuzz_support.h"
#include "platform/uErrors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetDecimalSeparator('.');
  const std::string program = FuzzFolder() + "prog/";
  std::filesystem::create_directories(program);
  const std::string ini = program + "config.ini";
  WriteBytes(ini, data, size);
  {
    TIniFile file(ini);
    (void)file.ReadValue("Params", "Port");
    (void)file.Text();
  }
  try {
    TAppConfig first(program);
    first.Load();
    first.Save();
    const std::string saved = ReadBytes(ini);
    TAppConfig second(program);
    FUZZ_CHECK(second.Load().empty(), "saved settings read with problems");
    second.Save();
    FUZZ_CHECK(ReadBytes(ini) == saved, "load, save, load, save changed the file");
  } catch (const EAppError&) {
    // A file that cannot be written: reported to the user, nothing to compare.
  }
  std::error_code ignored;
  std::filesystem::remove_all(program, ignored);
  return 0;
}
