#pragma once
// The app's own copy of the design-token stylesheet (frontend/design-tokens/tokens.css, embedded at
// build time), put whole into the pages of the app's own windows.
namespace desktop {
extern const char* const TOKENS_CSS;
}
