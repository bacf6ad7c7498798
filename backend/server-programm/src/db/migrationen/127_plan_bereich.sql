-- Areas of the overall plan a project belongs to, as comma list; NULL = by name.
ALTER TABLE projekte ADD COLUMN plan_bereich TEXT;
