SELECT icu_load_collation('de', 'p', 'PRIMARY');
SELECT a.line, b.x FROM stdin a LEFT JOIN (SELECT 'apfel' AS x UNION ALL SELECT NULL) b ON a.line = b.x COLLATE p;
WITH t AS (SELECT line FROM stdin) SELECT t.*, u.line FROM t JOIN t u ON t.line < u.line AND length(u.line) > 2, (SELECT 1) c ORDER BY 2 LIMIT 3;
SELECT count(*) FROM (SELECT 1 AS n UNION ALL SELECT 2) x CROSS JOIN (SELECT 1.0 AS n) y WHERE x.n = y.n;
