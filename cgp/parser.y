/* The shared grammar of CGP's data format, CGP's router table and WSSP page templates.
 *
 * The scanner's start condition decides which tokens can occur and so which alternative of
 * "top" a parse follows. Every token and every symbol carries one 64-bit word: a token
 * text, an index into the data loader's value table, or (for the languages that join later)
 * a pointer to the object the action built. Token numbers are fixed: the page renderer uses
 * them as its operator, format and menu codes, so the unused ones are declared as well.
 */

%{
// One grammar instance per process: the parser lock serialises parses. The stacks start
// with room for 200 entries and double, up to 10000 (deeper nesting: "memory exhausted").
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000
%}

%code requires {
#include <cstddef>

/* Router table file: the objects its actions build. */
namespace cgp {
struct router_pattern;
struct router_entry;
}
}

%code {
#include "cgp/data_builders.h"
#include "cgp/parser.h"
#include "cgp/settings/router.h"

// The parser takes its tokens from cgparser_next_token, which adds the router mode's closing
// line end to what the scanner delivers.
#undef yylex
#define yylex cgparser_next_token
}

%define api.prefix {cgparser_}
%define api.token.prefix {TK_}
%define parse.error simple

%union {
    const char* text;   /* a text token: owned by the scanner until its next text token */
    std::size_t index;  /* data format: an index into the loader's value table */
    cgp::router_pattern* router_pattern;  /* router file: owned by the symbol until an entry takes it */
    cgp::router_entry* router_entry;      /* router file: owned by the symbol until the table takes it */
}

%token <text> DATA_ATOM 258             /* data atom */
%token <text> DATA_BLOCK 259            /* data block */
%token LPAREN 260                       /* "(" */
%token RPAREN 261                       /* ")" */
%token LBRACE 262                       /* "{" */
%token RBRACE 263                       /* "}" */
%token SEMICOLON 264                    /* ";" */
%token EQUALS 265                       /* "=" */
%token UNUSED_266 266                   /* not produced */
%token LBRACKET 267                     /* "[" */
%token RBRACKET 268                     /* "]" */
%token COLON 269                        /* ":" */
%token BAR 270                          /* "|" */
%token AMPERSAND 271                    /* "&" */
%token DOT 272                          /* "." */
%token COMMA 273                        /* "," */
%token LESS 274                         /* "<" */
%token GREATER 275                      /* ">" */
%token <text> QUOTED_ADDRESS 276        /* router quoted address */
%token KIND_PREFIX 277                  /* router record-kind prefix */
%token <text> WORD 278                  /* router word */
%token LINE_END 279                     /* router line end */
%token UNUSED_280 280                   /* not produced */
%token UNUSED_281 281                   /* not produced */
%token DIRECTIVE_END 282                /* "-->" */
%token OUTPUT_OPEN 283                  /* output opener %% */
%token OUTPUT_CLOSE 284                 /* output closer %% */
%token <text> NAME 285                  /* page name */
%token <text> NUMBER 286                /* page number */
%token <text> PAGE_TEXT 287             /* page text */
%token <text> QUOTED_STRING 288         /* quoted string */
%token INCLUDE 289                      /* <!--%%INCLUDE */
%token FN_INCLUDEARG 290                /* INCLUDEARG( */
%token FN_SESSION 291                   /* SESSION( */
%token FN_SETTINGS 292                  /* SETTINGS( */
%token FN_ACCOUNTSETTINGS 293           /* ACCOUNTSETTINGS( */
%token FN_EXISTS 294                    /* EXISTS( */
%token FN_DOESNOTEXIST 295              /* DOESNOTEXIST( */
%token FN_NOT 296                       /* NOT( */
%token FN_EQUALS 297                    /* EQUALS( */
%token FN_EQUALSNOCASE 298              /* EQUALSNOCASE( */
%token FN_ISINDEX 299                   /* ISINDEX( */
%token FN_ISFIRST 300                   /* ISFIRST( */
%token FN_ISEVEN 301                    /* ISEVEN( */
%token FN_CHECKED 302                   /* CHECKED( */
%token FN_HASPARENTMAILBOX 303          /* HASPARENTMAILBOX( */
%token FN_ISSTRING 304                  /* ISSTRING( */
%token FN_ISARRAY 305                   /* ISARRAY( */
%token FN_ISDICTIONARY 306              /* ISDICTIONARY( */
%token FN_ISDATE 307                    /* ISDATE( */
%token FN_ISDATA 308                    /* ISDATA( */
%token FN_NULL 309                      /* NULL( */
%token FN_EMPTYSTRING 310               /* EMPTYSTRING( */
%token FN_EMPTYARRAY 311                /* EMPTYARRAY( */
%token FN_EMPTYDICTIONARY 312           /* EMPTYDICTIONARY( */
%token FN_STRING 313                    /* STRING( */
%token FN_DICTIONARY 314                /* DICTIONARY( */
%token FN_ARRAY 315                     /* ARRAY( */
%token FN_TRANSLATE 316                 /* TRANSLATE( */
%token FN_CONTAINS 317                  /* CONTAINS( */
%token FN_RANDOMELEMENT 318             /* RANDOMELEMENT( */
%token FN_MONTHNAMES 319                /* MONTHNAMES( */
%token FN_WEEKDAYS 320                  /* WEEKDAYS( */
%token FN_KNOWNCHARSETS 321             /* KNOWNCHARSETS( */
%token FN_KNOWNTIMEZONES 322            /* KNOWNTIMEZONES( */
%token OP_KEY 323                       /* key operator (not produced) */
%token AND 324                          /* AND */
%token OP_OR 325                        /* or operator (not produced) */
%token IN 326                           /* IN */
%token USING 327                        /* USING */
%token DEFAULT 328                      /* DEFAULT */
%token DISPLAY 329                      /* DISPLAY */
%token PERIOD 330                       /* PERIOD */
%token NOINBOX 331                      /* NOINBOX */
%token FMT_HTML 332                     /* %%HTML: */
%token FMT_HTMLUTF8 333                 /* %%HTMLUTF8: */
%token FMT_URL 334                      /* %%URL: */
%token FMT_MAILBOXRAWNAME 335           /* %%MAILBOXRAWNAME: */
%token FMT_MAILBOXNAME 336              /* %%MAILBOXNAME: */
%token FMT_MAILBOXLASTNAME 337          /* %%MAILBOXLASTNAME: */
%token FMT_URLMAILBOXPARENT 338         /* %%URLMAILBOXPARENT: */
%token FMT_JAVASCRIPT 339               /* %%JAVASCRIPT: */
%token FMT_SIZE 340                     /* %%SIZE: */
%token FMT_ROUNDSIZE 341                /* %%ROUNDSIZE: */
%token FMT_TIME 342                     /* %%TIME: */
%token FMT_DATETIMESHORT 343            /* %%DATETIMESHORT: */
%token FMT_DATETIME 344                 /* %%DATETIME: */
%token FMT_DATETIME_ARG 345             /* %%DATETIME( */
%token FMT_LOCALDATETIMESHORT 346       /* %%LOCALDATETIMESHORT: */
%token FMT_LOCALDATETIME 347            /* %%LOCALDATETIME: */
%token FMT_LOCALDATETIME_ARG 348        /* %%LOCALDATETIME( */
%token FMT_LOCALDATE 349                /* %%LOCALDATE: */
%token FMT_DATEWEEK 350                 /* %%DATEWEEK: */
%token FMT_DATE 351                     /* %%DATE: */
%token FMT_HTMLTRUNCATED_ARG 352        /* %%HTMLTRUNCATED( */
%token FMT_HTMLSUBST_ARG 353            /* %%HTMLSUBST( */
%token FMT_HTMLSUBSTMAILBOX_ARG 354     /* %%HTMLSUBSTMAILBOX( */
%token FMT_HTMLSUBSTROUNDSIZE_ARG 355   /* %%HTMLSUBSTROUNDSIZE( */
%token FMT_INDEX1 356                   /* %%INDEX1: */
%token FMT_INDEX 357                    /* %%INDEX: */
%token DIR_IF 358                       /* <!--%%IF */
%token DIR_ELSE 359                     /* <!--%%ELSE */
%token DIR_ELIF 360                     /* <!--%%ELIF */
%token DIR_ENDIF 361                    /* <!--%%ENDIF */
%token DIR_FOREACH 362                  /* <!--%%FOREACH */
%token DIR_EMPTYFOR 363                 /* <!--%%EMPTYFOR */
%token DIR_ENDFOR 364                   /* <!--%%ENDFOR */
%token DIR_NUMERICMENU 365              /* <!--%%NUMERICMENU */
%token DIR_TIMEMENU 366                 /* <!--%%TIMEMENU */
%token DIR_SIZEMENU 367                 /* <!--%%SIZEMENU */
%token DIR_ENUMMENU 368                 /* <!--%%ENUMMENU */
%token DIR_BOOLMENU 369                 /* <!--%%BOOLMENU */
%token DIR_MAILBOXMENU 370              /* <!--%%MAILBOXMENU */
%token DIR_DAYTIMEMENU 371              /* <!--%%DAYTIMEMENU */
%token DIR_CALENDARTIMEMENU 372         /* <!--%%CALENDARTIMEMENU */
%token DIR_LOCALCALENDARTIMEMENU 373    /* <!--%%LOCALCALENDARTIMEMENU */
%token DIR_STRINGMENU 374               /* <!--%%STRINGMENU */
%token OTHER 375                        /* other byte */

%nterm <index> value_list data_block array dictionary quoted string value item entries

/* ---- Router table file: symbol types ---- */
%nterm <router_pattern> router_left router_right
%nterm <router_entry> router_entry router_line
/* A syntax error discards the patterns and entries not yet handed to the table. */
%destructor { delete $$; } <router_pattern> <router_entry>
/* ---- end of the router table file's symbol types ---- */

%start top

/* One known conflict, resolved by shifting: inside a dictionary a quoted value followed by a
 * quoted string could end the entry (the string starting the next key) or continue the
 * value. Adjacent quoted strings always join, so {a = "x" "y" = z} is a syntax error. */
%expect 1

%%

/* One alternative per language; the router file and the page join here. An input without
 * any token is the empty page in every mode. */
top
    : value_list
    | router_file
    | page
    ;

/* The page of a WSSP template; for now only the empty page. */
page
    : %empty
    ;

/* ---- CGP data format (start condition 1) ---- */

value_list
    : item                        { $$ = cgp::new_array_with_element($1); }
    | value_list COMMA item       { $$ = cgp::add_array_element($1, $3); }
    ;

data_block
    : DATA_BLOCK                  { $$ = cgp::new_data_block_value($1); }
    ;

array
    : LPAREN RPAREN               { $$ = cgp::new_array_value(); }
    | LPAREN value_list RPAREN    { $$ = $2; }
    ;

dictionary
    : LBRACE RBRACE               { $$ = cgp::new_dictionary_value(); }
    | LBRACE entries RBRACE       { $$ = $2; }
    ;

quoted
    : QUOTED_STRING               { $$ = cgp::new_string_value($1); }
    | quoted QUOTED_STRING        { $$ = cgp::append_string_text($1, $2); }
    ;

string
    : DATA_ATOM                   { $$ = cgp::new_string_value($1); }
    | quoted
    ;

value
    : array
    | dictionary
    | string
    | data_block
    ;

item
    : value SEMICOLON             { $$ = $1; }
    | value
    ;

entries
    : string EQUALS item          { $$ = cgp::new_dictionary_with_entry($1, $3); }
    | entries string EQUALS item  { $$ = cgp::add_dictionary_entry($1, $2, $4); }
    ;

/* ---- Router table file (start condition 2) ----
 * One entry per line; empty lines anywhere; an entry joins the table once its line and the
 * line ends after it are read, in file order. */

router_file
    : router_line_ends
    | router_line router_line_ends                { cgp::add_router_entry($1); }
    | router_file router_line router_line_ends    { cgp::add_router_entry($2); }
    ;

router_line
    : router_entry
    | KIND_PREFIX router_entry                     { $$ = $2; }
    ;

router_entry
    : router_left EQUALS router_right              { $$ = cgp::new_router_entry($1, $3); }
    | router_left EQUALS                           { $$ = cgp::new_router_entry($1, nullptr); }
    ;

router_left
    : LESS WORD GREATER                            { $$ = cgp::new_router_pattern($2, 1); }
    | WORD                                         { $$ = cgp::new_router_pattern($1, 0); }
    ;

router_right
    : WORD                                         { $$ = cgp::new_router_pattern($1, 0); }
    | QUOTED_ADDRESS                               { $$ = cgp::new_router_pattern($1, 0); }
    ;

router_line_ends
    : LINE_END
    | router_line_ends LINE_END
    ;

/* ---- end of the router table file ---- */

%%
