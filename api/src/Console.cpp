// Console exports: no argument is refused; null texts are empty.

#include "CallerText.h"
#include "ConsolePublishers.h"
#include "pyxcomm/pyxcomm.h"

using pyx::api::CallerText;
using pyx::api::GetConsolePublishers;

extern "C" {

PYX_EXPORT int32_t PYX_Console_WriteLine(const PYX_String* line) {
  GetConsolePublishers().WriteLine(CallerText(line));
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_Console_WriteError(PYX_Bool isError, int32_t errorCode,
                                          const PYX_String* details, const PYX_String* location,
                                          const PYX_String* callStack) {
  GetConsolePublishers().WriteError(isError != 0, errorCode, CallerText(details),
                                    CallerText(location), CallerText(callStack));
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_Console_WriteProgramCrash(const PYX_String* details,
                                                 const PYX_String* location,
                                                 const PYX_String* callStack) {
  GetConsolePublishers().WriteProgramCrash(CallerText(details), CallerText(location),
                                           CallerText(callStack));
  return PYX_OK;
}

}  // extern "C"
