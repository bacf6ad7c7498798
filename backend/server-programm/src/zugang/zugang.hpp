#pragma once
// Sign-in and access: sessions and their check, password, second factor and passkey sign-in.
// Other folders include only this header.
#include "zugang/anmeldung.hpp"
#include "zugang/cloud_konto.hpp"
#include "zugang/geraete_sitzung.hpp"
#include "zugang/passkey.hpp"
#include "zugang/passwort.hpp"
#include "zugang/sitzung.hpp"
#include "zugang/zugriff.hpp"
#include "zugang/zweifaktor.hpp"
