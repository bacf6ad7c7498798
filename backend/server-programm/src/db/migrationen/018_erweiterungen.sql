-- Extensions: MCP servers, plugins and their catalogues, code reviews, and
-- the device-code sign-in of editor extensions.

-- stdio servers run befehl (JSON [program, arg, ...]); http servers are
-- reached at adresse. umgebung is sealed; umgebung_namen shows only the names.
CREATE TABLE IF NOT EXISTS mcp_server (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    projekt_id TEXT REFERENCES projekte(id) ON DELETE CASCADE,
    plugin_id TEXT,
    name TEXT NOT NULL,
    art TEXT NOT NULL CHECK (art IN ('stdio', 'http')),
    befehl TEXT,
    adresse TEXT,
    ordner TEXT,
    umgebung TEXT,
    umgebung_namen TEXT NOT NULL DEFAULT '[]',
    werkzeuge TEXT NOT NULL DEFAULT '[]',
    ressourcen TEXT NOT NULL DEFAULT '[]',
    aus TEXT NOT NULL DEFAULT '[]',
    zustand TEXT NOT NULL DEFAULT 'neu' CHECK (zustand IN ('neu', 'ok', 'fehler')),
    meldung TEXT,
    geprueft_at TEXT,
    erstellt_at TEXT NOT NULL
);

-- A server without a project counts as project '', so its name is unique
-- across the whole account.
CREATE UNIQUE INDEX IF NOT EXISTS idx_mcp_name ON mcp_server(konto_id, COALESCE(projekt_id, ''), name);

-- inhalt is the plugin manifest; frueher keeps earlier versions as the way back.
CREATE TABLE IF NOT EXISTS plugins (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    version TEXT NOT NULL,
    quelle TEXT NOT NULL,
    pruefsumme TEXT NOT NULL,
    inhalt TEXT NOT NULL,
    an INTEGER NOT NULL DEFAULT 1,
    frueher TEXT NOT NULL DEFAULT '[]',
    installiert_at TEXT NOT NULL,
    UNIQUE (konto_id, name)
);

CREATE TABLE IF NOT EXISTS plugin_kataloge (
    konto_id TEXT PRIMARY KEY REFERENCES konten(id) ON DELETE CASCADE,
    quelle TEXT NOT NULL,
    inhalt TEXT NOT NULL,
    geladen_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS reviews (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    projekt_id TEXT REFERENCES projekte(id) ON DELETE CASCADE,
    quelle TEXT NOT NULL,
    bezug TEXT,
    anbieter TEXT NOT NULL,
    modell TEXT NOT NULL,
    zustand TEXT NOT NULL CHECK (zustand IN ('laeuft', 'fertig', 'fehler')),
    diff TEXT NOT NULL,
    meldungen TEXT NOT NULL DEFAULT '[]',
    fehler TEXT,
    start_at TEXT NOT NULL,
    ende_at TEXT
);

CREATE INDEX IF NOT EXISTS idx_reviews ON reviews(konto_id, projekt_id, start_at);

-- Findings marked "ignore" stay ignored in later reviews.
CREATE TABLE IF NOT EXISTS review_ignoriert (
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    schluessel TEXT NOT NULL,
    at TEXT NOT NULL,
    PRIMARY KEY (konto_id, schluessel)
);

-- konto_id stays NULL until someone confirms or refuses the code in the browser.
CREATE TABLE IF NOT EXISTS geraete_codes (
    geraet_hash TEXT PRIMARY KEY,
    nutzer_code TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    konto_id TEXT REFERENCES konten(id) ON DELETE CASCADE,
    zustand TEXT NOT NULL CHECK (zustand IN ('wartet', 'bestaetigt', 'abgelehnt', 'abgeholt')),
    ablauf_at TEXT NOT NULL,
    erstellt_at TEXT NOT NULL
);

-- Hooks and agent types remember the plugin that brought them.
ALTER TABLE hooks ADD COLUMN plugin_id TEXT;
ALTER TABLE agenten_typen ADD COLUMN plugin_id TEXT;

-- Automatic review of commits per project.
ALTER TABLE projekte ADD COLUMN review_auto INTEGER NOT NULL DEFAULT 0;
ALTER TABLE projekte ADD COLUMN review_anbieter TEXT;
ALTER TABLE projekte ADD COLUMN review_modell TEXT;
