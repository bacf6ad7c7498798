-- Models of the local engine on the user's PC. dateien: JSON list of file names
-- in the protected model folder; optionen: extra load options for the engine;
-- ppl, pp, tg: measured perplexity and speeds (NULL = not measured). frei 0:
-- defined but not selectable yet.
CREATE TABLE IF NOT EXISTS lokale_modelle (
    id TEXT PRIMARY KEY,
    anzeige TEXT NOT NULL,
    reihenfolge INTEGER NOT NULL DEFAULT 0,
    standard INTEGER NOT NULL DEFAULT 0,
    frei INTEGER NOT NULL DEFAULT 1,
    dateien TEXT NOT NULL,
    optionen TEXT NOT NULL DEFAULT '[]',
    ppl REAL,
    pp REAL,
    tg REAL,
    mess_hinweis TEXT
);

-- The tiers of the built-in model family: a Q4 build of its own, and the MoE
-- tiers, which load one shared model file with different options. Each model
-- file has its id map beside it. Rows already present keep their values.
INSERT OR IGNORE INTO lokale_modelle(id, anzeige, reihenfolge, standard, frei, dateien, optionen, ppl, pp, tg, mess_hinweis)
VALUES ('qwen3.8-27b-lokal-q4', 'Qwen 3.8 27B · lokal (Q4)', 0, 1, 1,
        '["qwen3.8-27b-unzensiert-q4km-deen.gguf","qwen3.8-27b-unzensiert-q4km-deen.gguf.idmap.json"]',
        '[]',
        6.4916, 644.8, 43.95,
        'gemessen 2026-11-12 auf 1 Karte (Bus 3)');
INSERT OR IGNORE INTO lokale_modelle(id, anzeige, reihenfolge, standard, frei, dateien, optionen, ppl, pp, tg, mess_hinweis)
VALUES ('qwen3.8-27b-lokal-a12', 'Qwen 3.8 27B · lokal A12 (MoE)', 1, 0, 1,
        '["schueler-q4km.gguf","schueler-q4km.gguf.idmap.json"]',
        '["--topx-gate","0.25"]',
        6.5632, 272.5, 49.2,
        'gemessen 2026-11-12 auf 1 Karte (Bus 3)');
INSERT OR IGNORE INTO lokale_modelle(id, anzeige, reihenfolge, standard, frei, dateien, optionen, ppl, pp, tg, mess_hinweis)
VALUES ('qwen3.8-27b-lokal-a10', 'Qwen 3.8 27B · lokal A10 (MoE)', 2, 0, 1,
        '["schueler-q4km.gguf","schueler-q4km.gguf.idmap.json"]',
        '["--topx-gate","0.125"]',
        6.6573, 362.2, 52.8,
        'gemessen 2026-11-12 auf 1 Karte (Bus 3)');
INSERT OR IGNORE INTO lokale_modelle(id, anzeige, reihenfolge, standard, frei, dateien, optionen, ppl, pp, tg, mess_hinweis)
VALUES ('qwen3.8-27b-lokal-a9', 'Qwen 3.8 27B · lokal A9 (MoE)', 3, 0, 0,
        '["schueler-q4km.gguf","schueler-q4km.gguf.idmap.json"]',
        '["--topx-gate","0.125","--topx-dn","0.25","--topx-at","0.25"]',
        NULL, NULL, NULL,
        'bleibt gesperrt, bis die Stufe neu gemessen ist');
INSERT OR IGNORE INTO lokale_modelle(id, anzeige, reihenfolge, standard, frei, dateien, optionen, ppl, pp, tg, mess_hinweis)
VALUES ('qwen3.8-27b-lokal-a8', 'Qwen 3.8 27B · lokal A8 (MoE)', 4, 0, 0,
        '["schueler-q4km.gguf","schueler-q4km.gguf.idmap.json"]',
        '["--topx-gate","0.0625","--topx-dn","0.25","--topx-at","0.25"]',
        NULL, NULL, NULL,
        'bleibt gesperrt, bis die Stufe neu gemessen ist');
