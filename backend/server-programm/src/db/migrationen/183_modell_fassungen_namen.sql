-- Display names of the versions on the models page (NULL: the page shows
-- fassung), a new order and the current measured values, and two more
-- versions measured for comparison.
ALTER TABLE modell_fassungen ADD COLUMN anzeige TEXT;

UPDATE modell_fassungen
SET reihenfolge = 1, anzeige = 'Unzensiert BF16',
    ppl = 6.4684, gleiche_antworten = 100, tok_s = 14.9, vram_gb = 55.59,
    mess_hinweis = 'Bezug. 3 Karten, ctx 8192 (2026-11-07-stufen-vs-bf16.md)'
WHERE modell = 'qwen3.8-27b' AND fassung = 'BF16';

UPDATE modell_fassungen
SET reihenfolge = 2, anzeige = 'Unzensiert Q8',
    ppl = 6.4701, gleiche_antworten = 98.2, tok_s = 25.9, vram_gb = 33.9,
    mess_hinweis = '3 Karten, ctx 8192 (2026-11-07-stufen-vs-bf16.md)'
WHERE modell = 'qwen3.8-27b' AND fassung = 'Q8';

UPDATE modell_fassungen
SET reihenfolge = 4, anzeige = 'Unzensiert Q4 DE/EN',
    ppl = 6.4916, gleiche_antworten = NULL, tok_s = 43.67, vram_gb = 19.64,
    mess_hinweis = 'Vokabular nur Deutsch + Englisch. 1 Karte (2026-11-12, Bus 3)'
WHERE modell = 'qwen3.8-27b' AND fassung = 'Q4';

UPDATE modell_fassungen
SET reihenfolge = 5, anzeige = 'MoE A17 (aus Q4 DE/EN)',
    ppl = 6.5514, gleiche_antworten = NULL, tok_s = 44.27, vram_gb = 19.78,
    mess_hinweis = '1 Karte (2026-11-12, Bus 3)'
WHERE modell = 'qwen3.8-27b' AND fassung = 'MoE A17';

UPDATE modell_fassungen
SET reihenfolge = 6, anzeige = 'MoE A12 (aus Q4 DE/EN)',
    ppl = 6.5542, gleiche_antworten = NULL, tok_s = 49.47, vram_gb = 20.33,
    mess_hinweis = '1 Karte (2026-11-12, Bus 3)'
WHERE modell = 'qwen3.8-27b' AND fassung = 'MoE A12';

UPDATE modell_fassungen
SET reihenfolge = 7, anzeige = 'MoE A10 (aus Q4 DE/EN)',
    ppl = 6.6548, gleiche_antworten = NULL, tok_s = 53.48, vram_gb = 20.32,
    mess_hinweis = '1 Karte (2026-11-12, Bus 3)'
WHERE modell = 'qwen3.8-27b' AND fassung = 'MoE A10';

UPDATE modell_fassungen
SET reihenfolge = 8, anzeige = 'MoE A8 (aus Q4 DE/EN, altes Rezept)',
    ppl = 7.4496, gleiche_antworten = NULL, tok_s = 54.83, vram_gb = 21.01,
    mess_hinweis = 'altes Rezept, wird neu trainiert. 1 Karte (2026-11-12, Bus 3)'
WHERE modell = 'qwen3.8-27b' AND fassung = 'MoE A8';

UPDATE modell_fassungen
SET reihenfolge = 9, anzeige = 'MoE A6 (aus Q4 DE/EN)',
    ppl = NULL, gleiche_antworten = NULL, tok_s = NULL, vram_gb = NULL,
    mess_hinweis = NULL
WHERE modell = 'qwen3.8-27b' AND fassung = 'MoE A6';

-- The official model as the reference of the unmodified weights, and the Q4
-- build with the full vocabulary.
INSERT OR IGNORE INTO modell_fassungen(modell, modell_name, fassung, reihenfolge, lokal_id, ppl, gleiche_antworten, tok_s, vram_gb, mess_hinweis, anzeige)
VALUES ('qwen3.8-27b', 'Qwen 3.8 27B', 'BF16 Original', 0, NULL, 6.3948, 95.9, 14.4, NULL,
        'offizielles Qwen-Modell. 3 Karten, ctx 8192 (2026-11-07-stufen-vs-bf16.md)', 'Original BF16');
INSERT OR IGNORE INTO modell_fassungen(modell, modell_name, fassung, reihenfolge, lokal_id, ppl, gleiche_antworten, tok_s, vram_gb, mess_hinweis, anzeige)
VALUES ('qwen3.8-27b', 'Qwen 3.8 27B', 'Q4 alle Sprachen', 3, NULL, 6.5017, 96.1, 43.29, 20.11,
        'volles Vokabular. 1 Karte (2026-11-12, Bus 3)', 'Unzensiert Q4');
