-- Web Push subscriptions, one per browser: endpoint and the browser's keys.
CREATE TABLE IF NOT EXISTS push_abos (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    endpunkt TEXT NOT NULL UNIQUE,
    p256dh TEXT NOT NULL,
    auth TEXT NOT NULL,
    erstellt_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS push_abos_konto ON push_abos(konto_id);
