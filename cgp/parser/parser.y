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

/* WSSP page templates: the nodes its actions build. */
namespace cgp {
struct wssp_node;
}
}

%code {
#include "cgp/data/data_builders.h"
#include "cgp/parser/parser.h"
#include "cgp/parser/parser_state.h"
#include "cgp/settings/router_table.h"
#include "cgp/wssp/wssp_builders.h"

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

/* WSSP page templates: page nodes, owned by the load's node registry until a builder adopts
 * them; menu and format codes are token numbers. */
%union {
    cgp::wssp_node* node;
    int code;
}
%nterm <node> page wssp_statements wssp_statement wssp_body wssp_output wssp_format wssp_if wssp_elifs wssp_else
%nterm <node> wssp_foreach wssp_include wssp_menu wssp_default wssp_display wssp_period wssp_noinbox wssp_numbers
%nterm <node> wssp_expressions wssp_expression wssp_and wssp_keyed wssp_primary wssp_key wssp_translated wssp_call
%nterm <node> wssp_name wssp_string wssp_number
%nterm <code> wssp_colon_format wssp_numeric_menu wssp_choice_menu wssp_calendar_menu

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

/* ---- WSSP page templates (start conditions 3 to 6) ----
 * Every text token is turned into a node by a rule of its own, which reduces without
 * looking ahead: the token's text is gone once the scanner reads the next text token. */

/* An input without any token. Only a page parse gets a page from it: the other languages
 * reach the same rule for their empty input and must leave no node behind. */
page
    : %empty
        {
            $$ = cgp::parser_detail::scanner_condition() == cgp::parser_detail::sc_page_text
                     ? cgp::wssp_make_empty_body() : nullptr;
        }
    | wssp_statements
    ;

wssp_statements
    : wssp_statement                    { $$ = cgp::wssp_append_statement(nullptr, $1); }
    | wssp_statements wssp_statement    { $$ = cgp::wssp_append_statement($1, $2); }
    ;

wssp_statement
    : PAGE_TEXT                         { $$ = cgp::wssp_make_text($1); }
    | wssp_output
    | wssp_if
    | wssp_foreach
    | wssp_include
    | wssp_menu
    ;

wssp_body
    : %empty                            { $$ = cgp::wssp_make_empty_body(); }
    | wssp_statements
    ;

wssp_output
    : OUTPUT_OPEN wssp_expression OUTPUT_CLOSE  { $$ = cgp::wssp_make_output($2, nullptr); }
    | wssp_format wssp_expression OUTPUT_CLOSE  { $$ = cgp::wssp_make_output($2, $1); }
    ;

/* The parenthesised date formats share the codes of their colon forms. */
wssp_format
    : wssp_colon_format                                         { $$ = cgp::wssp_make_format($1, nullptr); }
    | FMT_DATETIME_ARG wssp_expression RPAREN COLON             { $$ = cgp::wssp_make_format(TK_FMT_DATETIME, $2); }
    | FMT_LOCALDATETIME_ARG wssp_expression RPAREN COLON        { $$ = cgp::wssp_make_format(TK_FMT_LOCALDATETIME, $2); }
    | FMT_HTMLTRUNCATED_ARG wssp_expression RPAREN COLON        { $$ = cgp::wssp_make_format(TK_FMT_HTMLTRUNCATED_ARG, $2); }
    | FMT_HTMLTRUNCATED_ARG wssp_number RPAREN COLON            { $$ = cgp::wssp_make_format(TK_FMT_HTMLTRUNCATED_ARG, $2); }
    | FMT_HTMLSUBST_ARG wssp_expressions RPAREN COLON           { $$ = cgp::wssp_make_format(TK_FMT_HTMLSUBST_ARG, $2); }
    | FMT_HTMLSUBSTMAILBOX_ARG wssp_expressions RPAREN COLON    { $$ = cgp::wssp_make_format(TK_FMT_HTMLSUBSTMAILBOX_ARG, $2); }
    | FMT_HTMLSUBSTROUNDSIZE_ARG wssp_expressions RPAREN COLON  { $$ = cgp::wssp_make_format(TK_FMT_HTMLSUBSTROUNDSIZE_ARG, $2); }
    ;

wssp_colon_format
    : FMT_HTML                  { $$ = TK_FMT_HTML; }
    | FMT_HTMLUTF8              { $$ = TK_FMT_HTMLUTF8; }
    | FMT_URL                   { $$ = TK_FMT_URL; }
    | FMT_MAILBOXRAWNAME        { $$ = TK_FMT_MAILBOXRAWNAME; }
    | FMT_MAILBOXNAME           { $$ = TK_FMT_MAILBOXNAME; }
    | FMT_MAILBOXLASTNAME       { $$ = TK_FMT_MAILBOXLASTNAME; }
    | FMT_URLMAILBOXPARENT      { $$ = TK_FMT_URLMAILBOXPARENT; }
    | FMT_JAVASCRIPT            { $$ = TK_FMT_JAVASCRIPT; }
    | FMT_SIZE                  { $$ = TK_FMT_SIZE; }
    | FMT_ROUNDSIZE             { $$ = TK_FMT_ROUNDSIZE; }
    | FMT_TIME                  { $$ = TK_FMT_TIME; }
    | FMT_DATETIMESHORT         { $$ = TK_FMT_DATETIMESHORT; }
    | FMT_DATETIME              { $$ = TK_FMT_DATETIME; }
    | FMT_LOCALDATETIMESHORT    { $$ = TK_FMT_LOCALDATETIMESHORT; }
    | FMT_LOCALDATETIME         { $$ = TK_FMT_LOCALDATETIME; }
    | FMT_LOCALDATE             { $$ = TK_FMT_LOCALDATE; }
    | FMT_DATEWEEK              { $$ = TK_FMT_DATEWEEK; }
    | FMT_DATE                  { $$ = TK_FMT_DATE; }
    | FMT_INDEX1                { $$ = TK_FMT_INDEX1; }
    | FMT_INDEX                 { $$ = TK_FMT_INDEX; }
    ;

wssp_if
    : DIR_IF wssp_expression DIRECTIVE_END wssp_body wssp_elifs wssp_else DIR_ENDIF DIRECTIVE_END
        { $$ = cgp::wssp_make_if($2, $4, $5, $6); }
    ;

/* The conditions and bodies of the ELIF parts, in turn. */
wssp_elifs
    : %empty                                                        { $$ = nullptr; }
    | wssp_elifs DIR_ELIF wssp_expression DIRECTIVE_END wssp_body   { $$ = cgp::wssp_append_argument(cgp::wssp_append_argument($1, $3), $5); }
    ;

wssp_else
    : %empty                                { $$ = nullptr; }
    | DIR_ELSE DIRECTIVE_END wssp_body      { $$ = $3; }
    ;

/* A loop whose names do not match fails the parse (the builder says why). */
wssp_foreach
    : DIR_FOREACH wssp_name IN wssp_expression DIRECTIVE_END wssp_body DIR_ENDFOR wssp_name DIRECTIVE_END
        {
            $$ = cgp::wssp_make_foreach($2, $4, $6, nullptr, nullptr, $8);
            if ($$ == nullptr) YYABORT;
        }
    | DIR_FOREACH wssp_name IN wssp_expression DIRECTIVE_END wssp_body
      DIR_EMPTYFOR wssp_name DIRECTIVE_END wssp_body DIR_ENDFOR wssp_name DIRECTIVE_END
        {
            $$ = cgp::wssp_make_foreach($2, $4, $6, $8, $10, $12);
            if ($$ == nullptr) YYABORT;
        }
    ;

wssp_include
    : INCLUDE wssp_string DIRECTIVE_END                                 { $$ = cgp::wssp_make_include($2, nullptr); }
    | INCLUDE wssp_string LPAREN wssp_expressions RPAREN DIRECTIVE_END  { $$ = cgp::wssp_make_include($2, $4); }
    ;

/* Menus: the value, then the options in their fixed order. The node's children are
 * [value, choices, default, last option]; DAYTIMEMENU and the calendar menus keep their
 * period where the others keep their choices. */
wssp_menu
    : wssp_numeric_menu wssp_expression wssp_default IN LPAREN wssp_numbers RPAREN wssp_display DIRECTIVE_END
        { $$ = cgp::wssp_make_menu($1, $2, $6, $3, $8); }
    | wssp_choice_menu wssp_expression wssp_default IN wssp_expression wssp_display DIRECTIVE_END
        { $$ = cgp::wssp_make_menu($1, $2, $5, $3, $6); }
    | DIR_BOOLMENU wssp_expression wssp_default wssp_display DIRECTIVE_END
        { $$ = cgp::wssp_make_menu(TK_DIR_BOOLMENU, $2, nullptr, $3, $4); }
    | DIR_MAILBOXMENU wssp_expression wssp_default IN wssp_expression wssp_noinbox DIRECTIVE_END
        { $$ = cgp::wssp_make_menu(TK_DIR_MAILBOXMENU, $2, $5, $3, $6); }
    | DIR_DAYTIMEMENU wssp_expression wssp_default wssp_period DIRECTIVE_END
        { $$ = cgp::wssp_make_menu(TK_DIR_DAYTIMEMENU, $2, $4, $3, nullptr); }
    | wssp_calendar_menu wssp_expression wssp_period DIRECTIVE_END
        { $$ = cgp::wssp_make_menu($1, $2, $3, nullptr, nullptr); }
    ;

wssp_numeric_menu
    : DIR_NUMERICMENU               { $$ = TK_DIR_NUMERICMENU; }
    | DIR_TIMEMENU                  { $$ = TK_DIR_TIMEMENU; }
    | DIR_SIZEMENU                  { $$ = TK_DIR_SIZEMENU; }
    ;

wssp_choice_menu
    : DIR_ENUMMENU                  { $$ = TK_DIR_ENUMMENU; }
    | DIR_STRINGMENU                { $$ = TK_DIR_STRINGMENU; }
    ;

wssp_calendar_menu
    : DIR_CALENDARTIMEMENU          { $$ = TK_DIR_CALENDARTIMEMENU; }
    | DIR_LOCALCALENDARTIMEMENU     { $$ = TK_DIR_LOCALCALENDARTIMEMENU; }
    ;

wssp_default
    : %empty                        { $$ = nullptr; }
    | DEFAULT wssp_expression       { $$ = $2; }
    ;

wssp_display
    : %empty                        { $$ = nullptr; }
    | DISPLAY wssp_expression       { $$ = $2; }
    ;

wssp_period
    : %empty                        { $$ = nullptr; }
    | PERIOD wssp_number            { $$ = $2; }
    ;

wssp_noinbox
    : %empty                        { $$ = nullptr; }
    | NOINBOX                       { $$ = cgp::wssp_make_text("NOINBOX"); }
    ;

wssp_numbers
    : wssp_number                       { $$ = cgp::wssp_append_argument(nullptr, $1); }
    | wssp_numbers COMMA wssp_number    { $$ = cgp::wssp_append_argument($1, $3); }
    ;

wssp_expressions
    : wssp_expression                           { $$ = cgp::wssp_append_argument(nullptr, $1); }
    | wssp_expressions COMMA wssp_expression    { $$ = cgp::wssp_append_argument($1, $3); }
    ;

/* "." binds tightest, then "&", then "|"; all three group from the left. */
wssp_expression
    : wssp_and
    | wssp_expression BAR wssp_and      { $$ = cgp::wssp_make_operator(TK_OP_OR, $1, $3); }
    ;

wssp_and
    : wssp_keyed
    | wssp_and AMPERSAND wssp_keyed     { $$ = cgp::wssp_make_operator(TK_AND, $1, $3); }
    ;

wssp_keyed
    : wssp_primary
    | wssp_keyed DOT wssp_key           { $$ = cgp::wssp_make_operator(TK_OP_KEY, $1, $3); }
    ;

wssp_key
    : wssp_name
    | wssp_string
    ;

wssp_primary
    : wssp_name
    | wssp_string
    | wssp_name LBRACKET RBRACKET           { $$ = cgp::wssp_make_loop_variable($1); }
    | wssp_call
    | LPAREN wssp_expression RPAREN         { $$ = $2; }
    ;

/* What TRANSLATE may translate: no string, no parentheses, no "&" or "|". */
wssp_translated
    : wssp_name
    | wssp_name LBRACKET RBRACKET           { $$ = cgp::wssp_make_loop_variable($1); }
    | wssp_call
    | wssp_translated DOT wssp_key          { $$ = cgp::wssp_make_operator(TK_OP_KEY, $1, $3); }
    ;

wssp_call
    : FN_INCLUDEARG wssp_number RPAREN              { $$ = cgp::wssp_make_operator(TK_FN_INCLUDEARG, $2, nullptr); }
    | FN_SESSION wssp_expression RPAREN             { $$ = cgp::wssp_make_operator(TK_OP_KEY, cgp::wssp_make_variable("session"), $2); }
    | FN_SETTINGS wssp_expression RPAREN            { $$ = cgp::wssp_make_operator(TK_OP_KEY, cgp::wssp_make_variable("settings"), $2); }
    | FN_ACCOUNTSETTINGS wssp_expression RPAREN     { $$ = cgp::wssp_make_operator(TK_OP_KEY, cgp::wssp_make_variable("accountsettings"), $2); }
    | FN_EXISTS wssp_expression RPAREN              { $$ = cgp::wssp_make_operator(TK_FN_EXISTS, $2, nullptr); }
    | FN_DOESNOTEXIST wssp_expression RPAREN        { $$ = cgp::wssp_make_operator(TK_FN_DOESNOTEXIST, $2, nullptr); }
    | FN_NOT wssp_expression RPAREN                 { $$ = cgp::wssp_make_operator(TK_FN_NOT, $2, nullptr); }
    | FN_EQUALS wssp_expression AND wssp_expression RPAREN          { $$ = cgp::wssp_make_operator(TK_FN_EQUALS, $2, $4); }
    | FN_EQUALSNOCASE wssp_expression AND wssp_expression RPAREN    { $$ = cgp::wssp_make_operator(TK_FN_EQUALSNOCASE, $2, $4); }
    | FN_ISINDEX wssp_expression IN wssp_name RPAREN                { $$ = cgp::wssp_make_operator(TK_FN_ISINDEX, $2, $4); }
    | FN_ISFIRST wssp_name RPAREN                   { $$ = cgp::wssp_make_operator(TK_FN_ISFIRST, $2, nullptr); }
    | FN_ISEVEN wssp_name RPAREN                    { $$ = cgp::wssp_make_operator(TK_FN_ISEVEN, $2, nullptr); }
    | FN_CHECKED wssp_expression RPAREN             { $$ = cgp::wssp_make_operator(TK_FN_CHECKED, $2, nullptr); }
    | FN_HASPARENTMAILBOX wssp_expression RPAREN    { $$ = cgp::wssp_make_operator(TK_FN_HASPARENTMAILBOX, $2, nullptr); }
    | FN_ISSTRING wssp_expression RPAREN            { $$ = cgp::wssp_make_operator(TK_FN_ISSTRING, $2, nullptr); }
    | FN_ISARRAY wssp_expression RPAREN             { $$ = cgp::wssp_make_operator(TK_FN_ISARRAY, $2, nullptr); }
    | FN_ISDICTIONARY wssp_expression RPAREN        { $$ = cgp::wssp_make_operator(TK_FN_ISDICTIONARY, $2, nullptr); }
    | FN_ISDATE wssp_expression RPAREN              { $$ = cgp::wssp_make_operator(TK_FN_ISDATE, $2, nullptr); }
    | FN_ISDATA wssp_expression RPAREN              { $$ = cgp::wssp_make_operator(TK_FN_ISDATA, $2, nullptr); }
    | FN_NULL RPAREN                                { $$ = cgp::wssp_make_operator(TK_FN_NULL, nullptr, nullptr); }
    | FN_EMPTYSTRING RPAREN                         { $$ = cgp::wssp_make_operator(TK_FN_EMPTYSTRING, nullptr, nullptr); }
    | FN_EMPTYARRAY RPAREN                          { $$ = cgp::wssp_make_operator(TK_FN_EMPTYARRAY, nullptr, nullptr); }
    | FN_EMPTYDICTIONARY RPAREN                     { $$ = cgp::wssp_make_operator(TK_FN_EMPTYDICTIONARY, nullptr, nullptr); }
    | FN_STRING wssp_expression RPAREN              { $$ = cgp::wssp_make_operator(TK_FN_STRING, $2, nullptr); }
    | FN_DICTIONARY wssp_expression RPAREN          { $$ = cgp::wssp_make_operator(TK_FN_DICTIONARY, $2, nullptr); }
    | FN_ARRAY wssp_expression RPAREN               { $$ = cgp::wssp_make_operator(TK_FN_ARRAY, $2, nullptr); }
    | FN_TRANSLATE wssp_translated USING wssp_expression RPAREN     { $$ = cgp::wssp_make_operator(TK_FN_TRANSLATE, $2, $4); }
    | FN_CONTAINS wssp_expression IN wssp_expression RPAREN         { $$ = cgp::wssp_make_operator(TK_FN_CONTAINS, $2, $4); }
    | FN_RANDOMELEMENT wssp_expression RPAREN       { $$ = cgp::wssp_make_operator(TK_FN_RANDOMELEMENT, $2, nullptr); }
    | FN_MONTHNAMES RPAREN                          { $$ = cgp::wssp_make_operator(TK_FN_MONTHNAMES, nullptr, nullptr); }
    | FN_WEEKDAYS RPAREN                            { $$ = cgp::wssp_make_operator(TK_FN_WEEKDAYS, nullptr, nullptr); }
    | FN_WEEKDAYS wssp_expression RPAREN            { $$ = cgp::wssp_make_operator(TK_FN_WEEKDAYS, $2, nullptr); }
    | FN_KNOWNCHARSETS RPAREN                       { $$ = cgp::wssp_make_operator(TK_FN_KNOWNCHARSETS, nullptr, nullptr); }
    | FN_KNOWNTIMEZONES RPAREN                      { $$ = cgp::wssp_make_operator(TK_FN_KNOWNTIMEZONES, nullptr, nullptr); }
    ;

wssp_name
    : NAME                          { $$ = cgp::wssp_make_variable($1); }
    ;

wssp_string
    : QUOTED_STRING                 { $$ = cgp::wssp_make_text($1); }
    ;

wssp_number
    : NUMBER                        { $$ = cgp::wssp_make_number($1); }
    ;

/* ---- end of WSSP page templates ---- */

%%
