-- Home-network switch per account; an account without a row counts as on.
CREATE TABLE IF NOT EXISTS heimnetz_schalter (
    konto_id TEXT PRIMARY KEY REFERENCES konten(id) ON DELETE CASCADE,
    an INTEGER NOT NULL DEFAULT 1 CHECK (an IN (0, 1))
);
