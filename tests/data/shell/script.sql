-- Three statements; the one in the middle fails and the last still runs.
SELECT upper('straße');
SELECT nosuch(1);
SELECT lower('ÀÉÎ') AS low,
       'x' LIKE 'X';
