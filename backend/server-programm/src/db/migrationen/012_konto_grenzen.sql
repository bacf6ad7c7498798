-- Emergency stop of an account's agents and its pool limit.
ALTER TABLE konten ADD COLUMN not_aus INTEGER NOT NULL DEFAULT 0 CHECK (not_aus IN (0, 1));
ALTER TABLE konten ADD COLUMN pool_limit_art TEXT NOT NULL DEFAULT 'unbegrenzt' CHECK (pool_limit_art IN ('unbegrenzt', 'kein', 'nachrichten', 'betrag'));
ALTER TABLE konten ADD COLUMN pool_limit_wert INTEGER;
ALTER TABLE konten ADD COLUMN pool_limit_zeitraum TEXT NOT NULL DEFAULT 'woche' CHECK (pool_limit_zeitraum IN ('woche', 'monat'));
