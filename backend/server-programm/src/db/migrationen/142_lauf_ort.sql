-- Where a run worked (geraet, node or server) and the reason code of that choice.
ALTER TABLE nachrichten ADD COLUMN ort TEXT;
ALTER TABLE nachrichten ADD COLUMN ort_grund TEXT;
