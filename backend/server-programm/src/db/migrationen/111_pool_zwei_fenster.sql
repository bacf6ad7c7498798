-- Pool grants get a second window: a budget per rolling 5 hours (wert_5h),
-- the rolling 7-day period 'tag7', and named tiers whose values replace the
-- row's own. A CHECK cannot be changed in place, so the table is rebuilt;
-- nothing references it. Existing grants keep their values without a 5-hour
-- window or tier.
CREATE TABLE pool_freigaben_neu (
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    anbieter TEXT NOT NULL,
    art TEXT NOT NULL CHECK (art IN ('unbegrenzt', 'kein', 'nachrichten', 'betrag')),
    wert INTEGER,
    zeitraum TEXT NOT NULL DEFAULT 'woche' CHECK (zeitraum IN ('woche', 'monat', 'tag7')),
    wert_5h INTEGER,
    stufe TEXT CHECK (stufe IS NULL OR stufe IN ('free', 'pro', 'x5', 'x20')),
    geaendert_at TEXT NOT NULL,
    PRIMARY KEY (konto_id, anbieter)
);

INSERT INTO pool_freigaben_neu (konto_id, anbieter, art, wert, zeitraum, wert_5h, stufe, geaendert_at)
SELECT konto_id, anbieter, art, wert, zeitraum, NULL, NULL, geaendert_at
  FROM pool_freigaben;

DROP TABLE pool_freigaben;
ALTER TABLE pool_freigaben_neu RENAME TO pool_freigaben;

-- No grants are written for particular accounts here: tiers are given by the
-- owner in the administration panel.
