-- Catalogue of model versions (model x version) for the models page. fassung
-- is also the key of the version in the engine's load menu; lokal_id names the
-- lokale_modelle row that supplies the files (NULL = the server has none).
-- Measurement columns hold only measured values, NULL = not measured.
CREATE TABLE IF NOT EXISTS modell_fassungen (
    modell TEXT NOT NULL,
    modell_name TEXT NOT NULL,
    fassung TEXT NOT NULL,
    reihenfolge INTEGER NOT NULL DEFAULT 0,
    lokal_id TEXT,
    ppl REAL,
    gleiche_antworten REAL,
    tok_s REAL,
    vram_gb REAL,
    mess_hinweis TEXT,
    PRIMARY KEY (modell, fassung)
);

INSERT OR IGNORE INTO modell_fassungen(modell, modell_name, fassung, reihenfolge, lokal_id, ppl, gleiche_antworten, tok_s, vram_gb, mess_hinweis)
VALUES ('qwen3.8-27b', 'Qwen 3.8 27B', 'BF16', 0, NULL, 6.4684, 100, 14.9, 55.59, 'Bezug. 3 Karten, ctx 8192 (2026-11-07-stufen-vs-bf16.md)');
INSERT OR IGNORE INTO modell_fassungen(modell, modell_name, fassung, reihenfolge, lokal_id, ppl, gleiche_antworten, tok_s, vram_gb, mess_hinweis)
VALUES ('qwen3.8-27b', 'Qwen 3.8 27B', 'Q8', 1, NULL, 6.4701, 98.2, 25.9, 33.9, '3 Karten, ctx 8192 (2026-11-07-stufen-vs-bf16.md)');
INSERT OR IGNORE INTO modell_fassungen(modell, modell_name, fassung, reihenfolge, lokal_id, ppl, gleiche_antworten, tok_s, vram_gb, mess_hinweis)
VALUES ('qwen3.8-27b', 'Qwen 3.8 27B', 'Q4', 2, 'qwen3.8-27b-lokal-q4', 6.4916, NULL, 43.95, NULL, NULL);
INSERT OR IGNORE INTO modell_fassungen(modell, modell_name, fassung, reihenfolge, lokal_id, ppl, gleiche_antworten, tok_s, vram_gb, mess_hinweis)
VALUES ('qwen3.8-27b', 'Qwen 3.8 27B', 'MoE A17', 3, NULL, NULL, NULL, NULL, NULL, NULL);
INSERT OR IGNORE INTO modell_fassungen(modell, modell_name, fassung, reihenfolge, lokal_id, ppl, gleiche_antworten, tok_s, vram_gb, mess_hinweis)
VALUES ('qwen3.8-27b', 'Qwen 3.8 27B', 'MoE A12', 4, 'qwen3.8-27b-lokal-a12', 6.5632, NULL, 49.2, NULL, NULL);
INSERT OR IGNORE INTO modell_fassungen(modell, modell_name, fassung, reihenfolge, lokal_id, ppl, gleiche_antworten, tok_s, vram_gb, mess_hinweis)
VALUES ('qwen3.8-27b', 'Qwen 3.8 27B', 'MoE A10', 5, 'qwen3.8-27b-lokal-a10', 6.6573, NULL, 52.8, NULL, NULL);
INSERT OR IGNORE INTO modell_fassungen(modell, modell_name, fassung, reihenfolge, lokal_id, ppl, gleiche_antworten, tok_s, vram_gb, mess_hinweis)
VALUES ('qwen3.8-27b', 'Qwen 3.8 27B', 'MoE A8', 6, 'qwen3.8-27b-lokal-a8', NULL, NULL, NULL, NULL, NULL);
INSERT OR IGNORE INTO modell_fassungen(modell, modell_name, fassung, reihenfolge, lokal_id, ppl, gleiche_antworten, tok_s, vram_gb, mess_hinweis)
VALUES ('qwen3.8-27b', 'Qwen 3.8 27B', 'MoE A6', 7, NULL, NULL, NULL, NULL, NULL, NULL);
