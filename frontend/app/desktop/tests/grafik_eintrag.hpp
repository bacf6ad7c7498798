// One display adapter in the registry of the app data folder (ZELTA_APP_ORDNER), where the card gate
// of the local models looks; written before the gate's first look of the process.
#pragma once

#include "win/win.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace desktop_test {

inline void grafikkarte_eintragen(const std::string& geraet_id, const std::string& speicher,
                                  const std::optional<std::string>& name = std::nullopt) {
    const std::string klasse =
        "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0000";
    using desktop::win::RegWert;
    const auto h = desktop::win::Hive::lokale_maschine;
    EXPECT_FALSE(desktop::win::reg_wert_setzen(h, klasse, "MatchingDeviceId", RegWert::als_text(geraet_id)));
    EXPECT_FALSE(desktop::win::reg_wert_setzen(h, klasse, "HardwareInformation.qwMemorySize",
                                               RegWert::als_text(speicher)));
    if (name) {
        EXPECT_FALSE(desktop::win::reg_wert_setzen(h, klasse, "DriverDesc", RegWert::als_text(*name)));
    }
}

} // namespace desktop_test
