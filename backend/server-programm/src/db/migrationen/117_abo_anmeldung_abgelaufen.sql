-- Set when the provider's sign-in has expired; the pool skips the
-- subscription until it is signed in again.
ALTER TABLE abos ADD COLUMN anmeldung_abgelaufen_at TEXT;
